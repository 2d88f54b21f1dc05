// Shared secrets: the key that guards the services' state-changing routes
// and tokens read from files. A secret never goes into a message: URLs that
// carry one are shown with it masked.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// Reads a one-line secret file. Refused, with an error that names the file:
// a file that cannot be read, that is empty (after its line's end), or that
// its group or others may read. The line is returned without its newline
// (and without a carriage return before it) and without blanks around it.
[[nodiscard]] Result<std::string> readSecretFile(const std::string &path);

// The key in a file named by a flag or by QUARN_KEY_FILE: none (empty) for
// an empty path, else the file's line as readSecretFile reads it.
[[nodiscard]] Result<std::string> readKey(const std::string &path);
// The path in QUARN_KEY_FILE, empty when unset.
[[nodiscard]] std::string keyFileFromEnvironment();

// text with every occurrence of the secret (as written, and as withKey
// percent-encodes it) replaced by "…"; text itself for an empty secret.
[[nodiscard]] std::string redact(std::string_view text, std::string_view secret);

// Equal contents, in a time that depends on the lengths only.
[[nodiscard]] bool constantTimeEquals(std::string_view a, std::string_view b);

// The URL with the value of every "key" query parameter replaced by "…"
// ("http://h:1/wakeup?key=…"); anything else unchanged.
[[nodiscard]] std::string maskKey(std::string_view url);

// url with "key=<key>" added to its query (percent-encoded); url itself
// when the key is empty.
[[nodiscard]] std::string withKey(std::string_view url, std::string_view key);

} // namespace quarn
