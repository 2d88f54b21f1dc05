#include "core/log.hpp"

#include <cerrno>
#include <mutex>
#include <ostream>

#include <unistd.h>

namespace quarn {

std::string logTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Logger::Logger(Writer writer) : writer_(std::make_shared<const Writer>(std::move(writer))) {}

Logger Logger::toStream(std::ostream &stream) {
  auto mu = std::make_shared<std::mutex>();
  return Logger([mu, &stream](std::string_view text) {
    std::lock_guard<std::mutex> lock(*mu);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
  });
}

void Logger::line(std::string_view message) const {
  std::string text = logTimestamp(std::time(nullptr));
  text.append(message);
  if (text.back() != '\n') text += '\n';
  if (*writer_) (*writer_)(text);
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
