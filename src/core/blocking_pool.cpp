/*
 * Runs posted tasks on detached threads that share one mutex-guarded State. post queues a task and
 * wakes or starts a worker; a worker takes tasks from the front until it has idled too long or the
 * pool stops. The destructor waits for the thread count to reach zero, so a running task delays
 * it.
 */
#include "core/blocking_pool.hpp"

#include <algorithm>
#include <thread>

namespace velmora {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // At least one, or queued tasks would never run.
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->queue.clear();
  state_->work_ready.notify_all();
  state_->all_done.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::post(Task task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(task));
  // Each sleeping thread takes one queued task; start another thread when
  // the queue outgrows them, while allowed.
  if (state_->idle > 0) state_->work_ready.notify_one();
  // A notified thread stays counted in idle until it holds the mutex again, hence the comparison
  // with the queue length: with one idle thread, two quick posts give 2 > 1 and start another.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(worker, state_).detach();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size() + state_->running;
}

void BlockingPool::worker(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    if (state->queue.empty() && !state->stopping) {
      ++state->idle;
      const bool woke = state->work_ready.wait_for(lock, state->idle_exit,
                                                   [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woke) break;
    }
    if (state->stopping || state->queue.empty()) break;
    Task task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    task();  // tasks catch their own exceptions (see offload)
    // Destroys the captures while unlocked; a destructor among them that called post would
    // otherwise deadlock.
    task = nullptr;
    lock.lock();
    --state->running;
  }
  // The worker's own shared_ptr keeps the mutex alive for the unlock that follows, while the pool
  // may already be going away.
  if (--state->threads == 0) state->all_done.notify_all();
}

}  // namespace velmora
