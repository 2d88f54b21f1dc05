/*
 * Serves canned JSON replies over loopback HTTPS, using a certificate made for the occasion. The
 * server routes by path alone, so one handler per path looks up the full target, query included,
 * in a shared table and falls back to a 404. Replies can be replaced while the server runs,
 * because a mutex guards the table.
 */
#include "support/fake_forgejo.hpp"

#include <map>

#include "devstack/forgejo_shapes.hpp"
#include "support/test_certificate.hpp"

namespace quarn::testing {

struct FakeForgejo::Replies {
  std::mutex mu;
  std::map<std::string, CannedReply> byTarget;
};

namespace {

std::string targetOf(const RecordedRequest &request) {
  return request.query.empty() ? request.path : request.path + "?" + request.query;
}

constexpr const char *kJson = "application/json;charset=utf-8";

} // namespace

FakeForgejo::FakeForgejo() : replies_(std::make_shared<Replies>()) {
  auto tls = makeTestCertificate(dir_.path());
  if (!tls) {
    problem_ = tls.error().message();
    // An unstarted server is still created, so that host() and url() have an object to call.
    server_ = std::make_unique<RecordingServer>();
    return;
  }
  server_ = std::make_unique<RecordingServer>(*tls);
  server_->setDefaultReply({.status = 404, .body = devstack::notFoundBody(), .contentType = kJson});
  ok_ = server_->start();
  if (!ok_) problem_ = "the HTTPS server did not start";
}

std::string FakeForgejo::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

void FakeForgejo::answer(const std::string &target, int status, std::string body,
                         HeaderList headers) {
  {
    std::lock_guard<std::mutex> lock(replies_->mu);
    replies_->byTarget[target] = {
        .status = status, .body = std::move(body), .contentType = kJson, .headers = headers};
  }
  const std::string path = target.substr(0, target.find('?'));
  // Targets such as /x?page=1 and /x?page=2 both register /x; the table tells them apart. The
  // handler holds its own shared_ptr, so the table lives as long as the handler.
  server_->handle(path, [replies = replies_](const RecordedRequest &request) {
    std::lock_guard<std::mutex> lock(replies->mu);
    if (auto it = replies->byTarget.find(targetOf(request)); it != replies->byTarget.end()) {
      return it->second;
    }
    return CannedReply{.status = 404, .body = devstack::notFoundBody(), .contentType = kJson};
  });
}

std::vector<std::string> FakeForgejo::targets() const {
  std::vector<std::string> out;
  for (const auto &request : server_->requests())
    out.push_back(request.method + " " + targetOf(request));
  return out;
}

} // namespace quarn::testing
