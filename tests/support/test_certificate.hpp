// A self-signed certificate for 127.0.0.1, made with openssl for one test;
// clients trust it through SSL_CERT_FILE.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "support/recording_server.hpp"

namespace quarn::testing {

// Writes cert.pem and key.pem into dir.
[[nodiscard]] Result<TlsFiles> makeTestCertificate(const std::filesystem::path &dir);

} // namespace quarn::testing
