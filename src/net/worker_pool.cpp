#include "net/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace quarn::net {

struct WorkerPool::State {
  std::size_t maxThreads = 1;
  std::chrono::milliseconds idleTime{};
  std::mutex mu; // guards everything below
  std::condition_variable wake;
  std::condition_variable ended; // a thread ended
  std::function<void()> atThreadEnd;
  std::size_t living = 0; // threads started and not yet at their very end
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;
};

namespace {

using State = WorkerPool::State;

// Takes the next job, waiting at most the idle time (none once the pool is
// gone). An empty job means: end the thread, which is then no longer counted.
std::function<void()> nextJob(State &state) {
  std::unique_lock<std::mutex> lock(state.mu);
  ++state.idle;
  const bool got = state.wake.wait_for(lock, state.idleTime,
                                       [&] { return !state.jobs.empty() || state.closing; });
  --state.idle;
  if (!got || state.jobs.empty()) {
    --state.threads;
    return nullptr;
  }
  auto job = std::move(state.jobs.front());
  state.jobs.pop_front();
  return job;
}

void work(const std::shared_ptr<State> &state) {
  while (auto job = nextJob(*state)) {
    job(); // jobs catch what they throw
    job = nullptr;
  }
  if (state->atThreadEnd) state->atThreadEnd();
  {
    std::lock_guard<std::mutex> lock(state->mu);
    --state->living;
  }
  state->ended.notify_all();
}

} // namespace

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTime,
                       std::function<void()> atThreadEnd)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTime = idleTime;
  state_->atThreadEnd = std::move(atThreadEnd);
}

bool WorkerPool::closeAndWait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
  return state_->ended.wait_for(lock, limit, [&] { return state_->living == 0; });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

bool WorkerPool::submit(std::function<void()> job) {
  bool startThread = false;
  try {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    startThread = state_->idle < state_->jobs.size() && state_->threads < state_->maxThreads;
    if (startThread) {
      ++state_->threads; // counted before it runs, so a burst starts no more
      ++state_->living;
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  state_->wake.notify_one();
  if (!startThread) return true;
  try {
    std::thread([state = state_] { work(state); }).detach();
    return true;
  } catch (const std::system_error &) {
  }
  // No thread to be had: the job waits for a running thread, if any. Only
  // the server's event loop submits, so the last job is this one.
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->threads;
    --state_->living;
    state_->ended.notify_all();
    if (state_->threads > 0) return true;
    dropped = std::move(state_->jobs.back());
    state_->jobs.pop_back();
  }
  return false; // what the job holds goes here, outside the lock
}

} // namespace quarn::net
