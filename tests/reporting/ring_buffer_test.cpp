/*
 * Checks that a ring buffer lists its values newest first, before and after it is full, and holds
 * at least one value even when created with capacity 0.
 */
#include "reporting/ring_buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::reporting {
namespace {

TEST(RingBuffer, OrderBeforeAndAfterWrapping) {
  RingBuffer<int> ring(3);
  EXPECT_TRUE(ring.newestFirst().empty());
  ring.push(1);
  ring.push(2);
  EXPECT_EQ(ring.newestFirst(), (std::vector<int>{2, 1}));
  ring.push(3);
  ring.push(4);
  EXPECT_EQ(ring.newestFirst(), (std::vector<int>{4, 3, 2}));
  // Seven pushes into three slots go round twice, so the order must hold wherever the oldest value
  // sits.
  ring.push(5);
  ring.push(6);
  ring.push(7);
  EXPECT_EQ(ring.newestFirst(), (std::vector<int>{7, 6, 5}));
  EXPECT_EQ(ring.size(), 3u);
}

// A ring asked for no room keeps the latest value rather than none.
TEST(RingBuffer, NoCapacityKeepsTheLatest) {
  RingBuffer<std::string> ring(0);
  EXPECT_EQ(ring.capacity(), 1u);
  ring.push("a");
  ring.push("b");
  EXPECT_EQ(ring.newestFirst(), (std::vector<std::string>{"b"}));
}

} // namespace
} // namespace quarn::reporting
