// Shared secrets: the key that guards the services' state-changing routes
// and tokens read from files. A secret never goes into a message: URLs that
// carry one are shown with it masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn {

// Reads a one-line secret file. Refused, with an error that names the file:
// a file that cannot be opened, that is not a regular file (a FIFO or a
// device such as /dev/zero; opening one never waits), that its group or
// others may read, that is larger than 64 KiB, or that is empty (after its
// first line's end). A link is followed, and the checks are on the file it
// leads to. The first line is returned without its newline (and without a
// carriage return before it) and without blanks around it.
[[nodiscard]] Result<std::string> readSecretFile(const std::string &path);
// Every line of a secret file that is not blank, each without blanks
// around it, in file order (several secrets while one is being replaced);
// the file is checked as readSecretFile checks it.
[[nodiscard]] Result<std::vector<std::string>> readSecretLines(const std::string &path);

// The key in a file named by a flag or by QUARN_KEY_FILE: none (empty) for
// an empty path, else the file's one line, checked as readSecretFile checks
// a file and refused, naming the file, when a second line follows (one
// newline at the end is allowed) or when it has fewer than 16 characters.
// Every command and service that takes a key reads it here.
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

// text with the value of the URL's "key" query parameters masked as redact
// masks a secret, both as written in the URL and percent-decoded; text
// itself when the URL has none. For a URL handed in whole (a listener's
// --url for the relay), whose key is known only there.
[[nodiscard]] std::string redactUrlKey(std::string_view text, std::string_view url);

// url with "key=<key>" added to its query (percent-encoded); url itself
// when the key is empty.
[[nodiscard]] std::string withKey(std::string_view url, std::string_view key);

} // namespace quarn
