// The log of a long-running service: one line per call, prefixed with the
// local date and time ("2026/12/15 09:04:05 "), handed to its writer as one
// piece so lines from concurrent threads never tear. A service gets its
// Logger passed in; tests give one that records.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn {

// "2026/12/15 09:04:05 " for the given local time.
std::string logTimestamp(std::time_t when);

class Logger {
public:
  // Gets each whole line: prefix, message and newline.
  using Writer = std::function<void(std::string_view line)>;

  explicit Logger(Writer writer);
  // Lines written to the stream under a lock of their own, flushed each time.
  [[nodiscard]] static Logger toStream(std::ostream &stream);

  // Writes the message (a newline is added unless it ends in one).
  void line(std::string_view message) const;
  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args &&...args) const {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

private:
  std::shared_ptr<const Writer> writer_;
};

// Writes all of data to a file descriptor, retrying short writes and EINTR;
// returns how many bytes went out: all of them, or fewer when a write
// failed (errno then tells why).
std::size_t writeSome(int fd, std::string_view data);

} // namespace quarn
