#include "core/log.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace quarn {
namespace {

std::mutex &sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)> &sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

} // namespace

std::string logTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void logLine(std::string_view message) {
  std::string line = logTimestamp(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  writeAll(STDERR_FILENO, line);
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sink() = std::move(s);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace quarn
