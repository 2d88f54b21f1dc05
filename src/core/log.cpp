#include "core/log.hpp"

#include "core/secret.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace quarn {

std::string logTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

namespace {

// The length of the UTF-8 sequence at i that is written as "\uXXXX" (and
// its code point): a C1 control (U+0080 to U+009F), or a bidirectional
// embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069), which
// could make a line read in another order than it was written. 0 for
// anything else.
std::size_t escapedRuneAt(std::string_view text, std::size_t i, char32_t &rune) {
  const auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0U;
  };
  if (byte(i) == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
    rune = byte(i + 1);
    return 2;
  }
  if (byte(i) != 0xe2) return 0;
  const unsigned second = byte(i + 1);
  const unsigned third = byte(i + 2);
  if ((second == 0x80 && third >= 0xaa && third <= 0xae) ||
      (second == 0x81 && third >= 0xa6 && third <= 0xa9)) {
    rune = 0x2000 + ((second & 0x3f) << 6) + (third & 0x3f);
    return 3;
  }
  return 0;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

std::string escapeControls(std::string_view text) {
  char32_t rune = 0;
  std::size_t first = 0;
  while (first < text.size() && !isControl(static_cast<unsigned char>(text[first])) &&
         escapedRuneAt(text, first, rune) == 0)
    ++first;
  if (first == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.substr(0, first));
  out.reserve(text.size() + 16);
  for (std::size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const std::size_t length = escapedRuneAt(text, i, rune); length > 0) {
      i += length - 1;
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(rune >> shift) & 15];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (isControl(c)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The buffer between the callers and the writer thread.
struct LineBuffer {
  std::ostream &stream;
  const bool stamped;
  const std::size_t maxBytes;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> lines; // waiting
  std::size_t bytes = 0;
  std::size_t dropped = 0;
  bool writing = false; // the writer holds lines taken from the buffer
  bool closing = false;

  LineBuffer(std::ostream &s, bool stamp, std::size_t max)
      : stream(s), stamped(stamp), maxBytes(max) {}

  void push(std::string_view line) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (bytes + line.size() > maxBytes) {
        ++dropped;
        return;
      }
      bytes += line.size();
      lines.emplace_back(line);
    }
    changed.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return closing || !lines.empty() || dropped > 0; });
      if (lines.empty() && dropped == 0) return; // closing, all written
      std::deque<std::string> taken;
      taken.swap(lines);
      bytes = 0;
      const std::size_t lost = dropped;
      dropped = 0;
      writing = true;
      lock.unlock();
      for (const std::string &line : taken)
        stream.write(line.data(), static_cast<std::streamsize>(line.size()));
      if (lost > 0) {
        const std::string notice = (stamped ? logTimestamp(std::time(nullptr)) : std::string()) +
                                   fmt::format("log: dropped {} lines\n", lost);
        stream.write(notice.data(), static_cast<std::streamsize>(notice.size()));
      }
      stream.flush();
      lock.lock();
      writing = false;
      changed.notify_all();
    }
  }
};

// The buffers of the writers started so far, for drainBufferedWriters.
struct BufferRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<LineBuffer>> buffers;
};
BufferRegistry &bufferRegistry() {
  static auto *registry = new BufferRegistry; // outlives every thread
  return *registry;
}

void registerBuffer(const std::shared_ptr<LineBuffer> &buffer) {
  BufferRegistry &registry = bufferRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  std::erase_if(registry.buffers, [](const auto &weak) { return weak.expired(); });
  registry.buffers.push_back(buffer);
}

// Owned by the writer's copies: the last one closes the buffer and gives
// what waits a moment to go out; a writer still stuck on its stream is
// left behind (it holds the buffer alive).
struct WriterHandle {
  std::shared_ptr<LineBuffer> buffer;
  std::chrono::milliseconds drainTime;

  WriterHandle(std::shared_ptr<LineBuffer> b, std::chrono::milliseconds d)
      : buffer(std::move(b)), drainTime(d) {}
  WriterHandle(const WriterHandle &) = delete;
  WriterHandle &operator=(const WriterHandle &) = delete;
  ~WriterHandle() {
    std::unique_lock<std::mutex> lock(buffer->mu);
    buffer->closing = true;
    buffer->changed.notify_all();
    waitWritten(lock);
  }

  void flush() const {
    std::unique_lock<std::mutex> lock(buffer->mu);
    waitWritten(lock);
  }

  void waitWritten(std::unique_lock<std::mutex> &lock) const {
    buffer->changed.wait_for(lock, drainTime, [&] {
      return buffer->lines.empty() && buffer->dropped == 0 && !buffer->writing;
    });
  }
};

} // namespace

std::function<void(std::string_view)> bufferedWriter(std::ostream &stream, bool stamped,
                                                     std::size_t maxBytes,
                                                     std::chrono::milliseconds drainTime) {
  return startBufferedWriter(stream, stamped, maxBytes, drainTime).write;
}

BufferedWriter startBufferedWriter(std::ostream &stream, bool stamped, std::size_t maxBytes,
                                   std::chrono::milliseconds drainTime) {
  auto buffer = std::make_shared<LineBuffer>(stream, stamped, maxBytes);
  // The writer takes no signals: they stay with the threads that wait for
  // them (a thread inherits its creator's mask).
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    std::thread([buffer] { buffer->run(); }).detach();
  } catch (const std::system_error &) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    // No thread to be had: the lines are written as they come.
    auto mu = std::make_shared<std::mutex>();
    return {[mu, &stream](std::string_view line) {
              std::lock_guard<std::mutex> lock(*mu);
              stream.write(line.data(), static_cast<std::streamsize>(line.size()));
              stream.flush();
            },
            [] {}};
  }
  registerBuffer(buffer);
  auto handle = std::make_shared<WriterHandle>(buffer, drainTime);
  return {[handle](std::string_view line) { handle->buffer->push(line); },
          [handle] { handle->flush(); }};
}

void drainBufferedWriters(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  std::vector<std::shared_ptr<LineBuffer>> live;
  {
    BufferRegistry &registry = bufferRegistry();
    std::lock_guard<std::mutex> lock(registry.mu);
    for (const auto &weak : registry.buffers) {
      if (auto buffer = weak.lock()) live.push_back(std::move(buffer));
    }
  }
  for (const auto &buffer : live) {
    std::unique_lock<std::mutex> lock(buffer->mu);
    buffer->changed.wait_until(lock, deadline, [&] {
      return buffer->lines.empty() && buffer->dropped == 0 && !buffer->writing;
    });
  }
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

Logger Logger::redacting(std::string secret) const {
  if (secret.empty()) return *this;
  return Logger([inner = writer_, secret = std::move(secret)](std::string_view text) {
    if (*inner) (*inner)(redact(text, secret));
  });
}

void Logger::line(std::string_view message) const {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string text = logTimestamp(std::time(nullptr));
  text += escapeControls(message);
  text += '\n';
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
