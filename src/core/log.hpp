// The process logger: one line per call on standard error, prefixed with the
// local date and time ("2026/12/15 09:04:05 "), written with a single write so
// lines from concurrent threads never tear.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn {

// "2026/12/15 09:04:05 " for the given local time.
std::string logTimestamp(std::time_t when);

// Writes the message (a newline is added unless it ends in one).
void logLine(std::string_view message);

template <typename... Args> void logf(fmt::format_string<Args...> format, Args &&...args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture the log: the sink gets each whole line, prefix included.
// An empty function restores standard error.
void setLogSink(std::function<void(std::string_view)> sink);

// Writes all of data to a file descriptor, retrying short writes and EINTR.
bool writeAll(int fd, std::string_view data);

} // namespace quarn
