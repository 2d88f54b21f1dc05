#include "core/secret.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace quarn {
namespace {

// More than any key or token needs; a larger file is not a secret file.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;
// Shorter keys are guessed quickly, and masking one in a log line would
// hide every stray occurrence of its few characters.
constexpr std::size_t kMinKeyBytes = 16;

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// The whole content of a secret file, checked before a byte is read: a
// regular file (a FIFO or a device is refused, and opening one never
// waits), readable by its owner only, and not larger than any secret is.
// A link is followed; the checks are on the file it leads to.
Result<std::string> readSecretText(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail("reading secret file {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail("reading secret file {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("secret file {} is not a regular file", path);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail("secret file {} is readable by group or others (mode {:o}); chmod 600 it", path,
                st.st_mode & 0777);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("reading secret file {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSecretBytes) return fail("secret file {} is too large", path);
  }
  return text;
}

} // namespace

Result<std::string> readSecretFile(const std::string &path) {
  QUARN_TRY(text, readSecretText(path));
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  line = trimBlanks(line);
  if (line.empty()) return fail("secret file {} is empty", path);
  return std::string(line);
}

Result<std::vector<std::string>> readSecretLines(const std::string &path) {
  QUARN_TRY(text, readSecretText(path));
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trimBlanks(rest.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return fail("secret file {} is empty", path);
  return lines;
}

Result<std::string> readKey(const std::string &path) {
  if (path.empty()) return std::string();
  QUARN_TRY(text, readSecretText(path));
  std::string_view key = text;
  if (key.ends_with('\n')) key.remove_suffix(1);
  if (key.find('\n') != std::string_view::npos)
    return fail("key file {} holds more than one line", path);
  key = trimBlanks(key);
  if (key.empty()) return fail("secret file {} is empty", path);
  if (key.size() < kMinKeyBytes) {
    return fail("key file {} holds a key of {} characters; a key has at least {}", path, key.size(),
                kMinKeyBytes);
  }
  return std::string(key);
}

std::string keyFileFromEnvironment() {
  const char *path = std::getenv("QUARN_KEY_FILE");
  return path == nullptr ? std::string() : std::string(path);
}

namespace {

void replaceAll(std::string &text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

} // namespace

std::string redact(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  replaceAll(out, secret, "…");
  const std::string encoded = withKey("", secret).substr(5); // after "?key="
  if (encoded != secret) replaceAll(out, encoded, "…");
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Read through a volatile so the loop is not cut short.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string maskKey(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  const auto hash = url.find('#', question);
  std::string out(url.substr(0, question + 1));
  std::string_view query = url.substr(
      question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (param.starts_with("key=")) {
      out += "key=…";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

std::string redactUrlKey(std::string_view text, std::string_view url) {
  std::string out(text);
  const auto question = url.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.starts_with("key=") && param.size() > 4) {
      const std::string_view written = param.substr(4);
      out = redact(redact(out, written), percentDecodeQuery(written));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string withKey(std::string_view url, std::string_view key) {
  std::string out(url);
  if (key.empty()) return out;
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += "key=";
  out += escapePathSegment(key);
  return out;
}

} // namespace quarn
