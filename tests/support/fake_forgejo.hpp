// A loopback Forgejo over HTTPS for the ci tests: a certificate made at test
// time with openssl (trust it through SSL_CERT_FILE), replies chosen by the
// exact request target (path and query), the not-found error object for any
// other target, and a record of every request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn::testing {

class FakeForgejo {
public:
  // Makes the certificate and starts serving; check ok().
  FakeForgejo();

  [[nodiscard]] bool ok() const { return ok_; }
  // Why ok() is false.
  [[nodiscard]] const std::string &problem() const { return problem_; }
  // "127.0.0.1:<port>", the value for --host.
  [[nodiscard]] std::string host() const;
  // "https://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const { return server_->url(); }
  [[nodiscard]] std::string certFile() const { return (dir_.path() / "cert.pem").string(); }

  // Answers requests for target ("/api/v1/...", query included) with a JSON
  // body and any extra headers.
  void answer(const std::string &target, int status, std::string body, HeaderList headers = {});
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_->requests(); }
  // Each request as "METHOD path?query".
  [[nodiscard]] std::vector<std::string> targets() const;

private:
  struct Replies;
  TempDir dir_;
  std::shared_ptr<Replies> replies_;
  std::unique_ptr<RecordingServer> server_;
  bool ok_ = false;
  std::string problem_;
};

} // namespace quarn::testing
