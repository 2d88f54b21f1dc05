// The elastic pool's end: closeAndWait ends every thread, each after the
// hook its owner gave, before it returns.
#include "net/worker_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace quarn::net {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, CloseAndWaitEndsEveryThreadAfterItsHook) {
  std::atomic<int> hooks{0};
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable go;
  bool open = false;
  WorkerPool pool(4, 10min, [&hooks] { ++hooks; });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::unique_lock<std::mutex> lock(mu);
      go.wait(lock, [&] { return open; });
      ++ran;
    }));
  }
  // Busy threads keep it waiting: here past its limit.
  EXPECT_FALSE(pool.closeAndWait(10ms));
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  go.notify_all();
  // Idle threads, which would wait ten minutes for work, end at once.
  EXPECT_TRUE(pool.closeAndWait(30s));
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(hooks, 4);
}

} // namespace
} // namespace quarn::net
