#include "slot/slot_info.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"

namespace quarn::slot {
namespace {

constexpr std::string_view kPrefix = "quarn-slot-";

// The last element of a path: trailing slashes ignored, "/" for the root,
// "." for the empty path.
std::string_view baseName(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
  }
  if (p == "/") {
    return p;
  }
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Lexically cleans a path the usual way: "." and ".." and repeated slashes
// resolved without looking at the disk.
std::string cleanPath(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    auto next = p.find('/', i);
    if (next == std::string_view::npos) {
      next = p.size();
    }
    auto part = p.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The directory part of a path, cleaned: "/a/b" -> "/a", "/a" -> "/",
// "a" -> ".", "/" -> "/".
std::string dirName(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return cleanPath(p.substr(0, slash + 1));
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// "quarn-slot-%d": the prefix, blanks skipped, an optional sign, decimal
// digits that fit a signed 64-bit integer; anything after them is ignored.
std::optional<std::int64_t> scanSlotNumber(std::string_view element) {
  if (!element.starts_with(kPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = element.substr(kPrefix.size());
  while (!rest.empty() && isBlank(rest.front())) {
    rest.remove_prefix(1);
  }
  const bool negative = takeSign(rest);
  Int64Digits number(negative, 10);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    if (!number.add(rest[digits] - '0')) {
      return std::nullopt; // too large for a signed 64-bit integer
    }
    ++digits;
  }
  if (digits == 0) {
    return std::nullopt;
  }
  if (negative) {
    // Never a slot number; its exact value does not matter.
    return number.magnitude() == 0 ? 0 : -1;
  }
  return number.value();
}

bool sameFile(const std::string &a, const std::string &b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::string> systemWorkingDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return std::string(buffer.data());
    }
    if (errno != ERANGE) {
      return failWrapped("getting working directory", Error(std::strerror(errno)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string p(path);
  for (;;) {
    const std::string_view element = baseName(p);
    if (auto n = scanSlotNumber(element); n && *n > 0) {
      // No upper bound here: a port above 65535 fails when it is bound.
      const auto port = static_cast<std::int64_t>(static_cast<std::uint64_t>(*n) +
                                                  static_cast<std::uint64_t>(kSlotPortBase));
      return SlotInfo{std::string(element), port};
    }
    std::string parent = dirName(p);
    if (parent == p) {
      break;
    }
    p = std::move(parent);
  }
  return fail("not inside a quarn-slot-N worktree (current path: {})", path);
}

std::string chooseWorkingDirectory(const std::string &systemCwd,
                                   const std::optional<std::string> &pwd) {
  if (pwd && !pwd->empty() && pwd->front() == '/' && sameFile(*pwd, systemCwd)) {
    return *pwd;
  }
  return systemCwd;
}

Result<SlotInfo> currentSlotInfo() {
  QUARN_TRY(cwd, systemWorkingDirectory());
  std::optional<std::string> pwd;
  if (const char *value = std::getenv("PWD")) {
    pwd = value;
  }
  return slotInfoFromPath(chooseWorkingDirectory(cwd, pwd));
}

} // namespace quarn::slot
