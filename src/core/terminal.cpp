/*
 * Finds out whether an output stream leads to a terminal, and how wide it is, by recovering the
 * file descriptor from the stream's buffer and asking the system about it.
 */
#include "core/terminal.hpp"

#include <charconv>

#include <sys/ioctl.h>
#include <unistd.h>

#include "core/fd_stream.hpp"

namespace quarn {

int streamDescriptor(const std::ostream &stream) {
  const auto *buffer = dynamic_cast<const FdStreamBuf *>(stream.rdbuf());
  return buffer ? buffer->fd() : -1;
}

bool isTerminal(const std::ostream &stream) {
  const int fd = streamDescriptor(stream);
  return fd >= 0 && ::isatty(fd) != 0;
}

bool wantColor(const std::ostream &stream, const std::optional<std::string> &noColorVariable) {
  if (noColorVariable && !noColorVariable->empty()) return false;
  return isTerminal(stream);
}

std::size_t terminalWidth(const std::ostream &stream,
                          const std::optional<std::string> &columnsVariable) {
  if (columnsVariable) {
    std::size_t columns = 0;
    const char *end = columnsVariable->data() + columnsVariable->size();
    const auto [ptr, ec] = std::from_chars(columnsVariable->data(), end, columns);
    // The whole text must be a positive number: "80x" stops short of end and "0" fails the last
    // test, so both fall through to the terminal's own width.
    if (ec == std::errc() && ptr == end && columns > 0) return columns;
  }
  const int fd = streamDescriptor(stream);
  struct winsize size {};
  if (fd >= 0 && ::isatty(fd) != 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

} // namespace quarn
