// The log of a long-running service: one line per call, prefixed with the
// local date and time ("2026/12/15 09:04:05 "), handed to its writer as one
// piece so lines from concurrent threads never tear. A service gets its
// Logger passed in; tests give one that records.
//
// A line is always one line: control characters in the message (newlines,
// terminal escapes, text-direction overrides, anything that came in with
// an event) are written as \n, \r, \t, \xNN or \uNNNN, so no field can
// start a line of its own, reach a terminal raw or reorder what follows it.
// A service's log goes through a bounded buffer to a writer thread
// (bufferedWriter): a stalled reader never holds up the service.
#pragma once

#include <chrono>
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

// text with C0 control characters, DEL, the C1 controls (U+0080 to U+009F)
// and the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) escaped: "\n", "\r", "\t", else "\x1b",
// "\u009b" or "\u202e". Everything else, backslashes and UTF-8 included, is
// kept.
std::string escapeControls(std::string_view text);

// Hands each line to a thread of its own that writes it to the stream, so
// the caller never waits on the reader. Lines wait in a buffer of at most
// maxBytes; beyond it a line is dropped, and once writing goes on the
// writer adds "log: dropped N lines" (after a timestamp when stamped). When
// the last copy goes, lines still waiting get up to drainTime to go out.
[[nodiscard]] std::function<void(std::string_view)>
bufferedWriter(std::ostream &stream, bool stamped, std::size_t maxBytes = 1024 * 1024,
               std::chrono::milliseconds drainTime = std::chrono::milliseconds(2000));

// bufferedWriter's writer with a way to wait for it. A command's last lines
// must be out before it returns, yet a copy of the writer may still live on
// a thread the command left behind (a server finishing its connections):
// flush does not wait for the last copy to go.
struct BufferedWriter {
  std::function<void(std::string_view)> write;
  // Waits, at most the drain time, until the lines handed to write before
  // the call are written.
  std::function<void()> flush;
};
[[nodiscard]] BufferedWriter
startBufferedWriter(std::ostream &stream, bool stamped, std::size_t maxBytes = 1024 * 1024,
                    std::chrono::milliseconds drainTime = std::chrono::milliseconds(2000));

// Waits, up to the time given, until every buffered writer still alive has
// written what waits in it. The entry point calls it before the process
// ends: a writer's last copy may be held by a thread that finishes a request
// after the command returned, and its lines would otherwise be lost.
void drainBufferedWriters(std::chrono::milliseconds time = std::chrono::milliseconds(2000));

class Logger {
public:
  // Gets each whole line: prefix, message and newline.
  using Writer = std::function<void(std::string_view line)>;

  explicit Logger(Writer writer);
  // Lines written to the stream under a lock of their own, flushed each time.
  [[nodiscard]] static Logger toStream(std::ostream &stream);

  // The same writer, with every occurrence of the secret in a line masked
  // (see redact); this logger itself for an empty secret.
  [[nodiscard]] Logger redacting(std::string secret) const;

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
