// An output stream over a file descriptor that remembers why its first write
// failed. A standard stream only says that a write failed, and errno is long
// overwritten by the time a command has ended; this one keeps the reason.
#pragma once

#include <array>
#include <ostream>
#include <streambuf>

namespace quarn {

class FdStreamBuf final : public std::streambuf {
public:
  // failed: an error to start with (the descriptor is known to be unusable).
  explicit FdStreamBuf(int fd, int failed = 0);
  // The errno of the first failed write; 0 while none has failed. After a
  // failure further output is dropped.
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] int fd() const { return fd_; }

protected:
  int_type overflow(int_type ch) override;
  int sync() override;

private:
  bool drain();

  int fd_;
  int error_;
  std::array<char, 8192> buffer_{};
};

// Buffered like stdio: by blocks, or each output operation at once when the
// descriptor is a terminal. Flush before reading error().
class FdOStream final : public std::ostream {
public:
  explicit FdOStream(int fd, int failed = 0);
  ~FdOStream() override;
  FdOStream(const FdOStream &) = delete;
  FdOStream &operator=(const FdOStream &) = delete;

  [[nodiscard]] int error() const { return buf_.error(); }

private:
  FdStreamBuf buf_;
};

} // namespace quarn
