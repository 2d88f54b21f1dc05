/*
 * Has openssl write a key and a self-signed certificate, valid for one day, and returns their
 * paths.
 */
#include "support/test_certificate.hpp"

#include "proc/process.hpp"

namespace quarn::testing {

Result<TlsFiles> makeTestCertificate(const std::filesystem::path &dir) {
  TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  // The subjectAltName entry matters because clients connect by IP address and match it against
  // that list.
  auto made =
      proc::runProcess({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", files.keyFile,
                                 "-out", files.certFile, "-days", "1", "-subj", "/CN=127.0.0.1",
                                 "-addext", "subjectAltName=IP:127.0.0.1"}});
  // Two failures differ: openssl could not be run, or it ran and its own error text explains why.
  if (!made) return failWrapped("openssl cannot make a test certificate", made.error());
  if (!made->success()) return fail("openssl cannot make a test certificate: {}", made->err);
  return files;
}

} // namespace quarn::testing
