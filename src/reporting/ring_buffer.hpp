// A fixed number of the latest values: adding to a full buffer drops the
// oldest. Not synchronised: its owner guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quarn::reporting {

template <typename T> class RingBuffer {
public:
  explicit RingBuffer(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    items_.reserve(capacity_);
  }

  void push(T value) {
    if (items_.size() < capacity_) {
      items_.push_back(std::move(value));
      return;
    }
    items_[next_] = std::move(value);
    next_ = (next_ + 1) % capacity_;
  }

  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Copies, the latest first.
  [[nodiscard]] std::vector<T> newestFirst() const {
    std::vector<T> out;
    out.reserve(items_.size());
    // next_ is where the oldest sits once the buffer is full (0 before).
    for (std::size_t i = 0; i < items_.size(); ++i)
      out.push_back(items_[(next_ + items_.size() - 1 - i) % items_.size()]);
    return out;
  }

private:
  std::size_t capacity_;
  std::vector<T> items_;
  std::size_t next_ = 0; // the slot the next push overwrites, once full
};

} // namespace quarn::reporting
