/*
 * Collects output in a fixed buffer and writes it to the descriptor when the buffer fills or the
 * stream is flushed, both by way of drain(), which keeps the first error.
 */
#include "core/fd_stream.hpp"

#include <cerrno>
#include <string_view>

#include <unistd.h>

#include "core/log.hpp"

namespace quarn {

FdStreamBuf::FdStreamBuf(int fd, int failed) : fd_(fd), error_(failed) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int FdStreamBuf::sync() { return drain() ? 0 : -1; }

bool FdStreamBuf::drain() {
  const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  // Resetting the pointers leaves the bytes pending views in place, and also discards output once
  // an error is set.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (error_ != 0) return false;
  if (pending.empty()) return true;
  // Cleared so that a short write that sets no errno becomes EIO, not a stale value.
  errno = 0;
  if (writeSome(fd_, pending) == pending.size()) return true;
  error_ = errno != 0 ? errno : EIO;
  return false;
}

FdOStream::FdOStream(int fd, int failed) : std::ostream(nullptr), buf_(fd, failed) {
  rdbuf(&buf_);
  if (::isatty(fd) != 0) setf(std::ios::unitbuf);
}

FdOStream::~FdOStream() { flush(); }

} // namespace quarn
