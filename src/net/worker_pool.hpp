// An elastic pool of threads for jobs that may block (the server's route
// handlers when its options put them off the event loop).
//
// A job goes to an idle thread when there is one; otherwise a new thread is
// started, up to the cap; at the cap jobs wait in order. A thread with
// nothing to do for the idle time ends. Threads are detached and share the
// pool's state, so destroying the pool never waits: queued jobs still run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quarn::net {

class WorkerPool {
public:
  // Each thread calls atThreadEnd (when given) as the last thing it does.
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTime,
             std::function<void()> atThreadEnd = {});
  ~WorkerPool(); // idle threads end at once, busy ones after the queue
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // False when the job cannot run: no thread is there to take it and none
  // can be started (or memory ran out); the job is then dropped. From one
  // thread at a time (the server's event loop).
  [[nodiscard]] bool submit(std::function<void()> job);

  // Ends the idle threads at once (busy ones after the queue) and waits, at
  // most `limit`, until every thread has ended; true when all have. For an
  // owner whose process ends next.
  bool closeAndWait(std::chrono::milliseconds limit);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace quarn::net
