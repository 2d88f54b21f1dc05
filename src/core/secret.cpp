#include "core/secret.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace quarn {
namespace {

// More than any key or token needs; a larger file is not a secret file.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

} // namespace

Result<std::string> readSecretFile(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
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
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  line = trimBlanks(line);
  if (line.empty()) return fail("secret file {} is empty", path);
  return std::string(line);
}

Result<std::string> readKey(const std::string &path) {
  if (path.empty()) return std::string();
  return readSecretFile(path);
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

std::string withKey(std::string_view url, std::string_view key) {
  std::string out(url);
  if (key.empty()) return out;
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += "key=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

} // namespace quarn
