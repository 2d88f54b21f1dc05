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

std::size_t writeSome(int fd, std::string_view data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

} // namespace quarn
