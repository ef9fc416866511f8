#pragma once
// Threads for work that blocks: a socket waiting on a silent relay server, a
// bcrypt hash, a large file. Threads are started as work arrives, up to
// `max_threads`, and end after `idle_exit` without work; beyond the limit
// work waits in order. Sized generously for remote I/O (those threads sleep
// on sockets), small for CPU work, and never shared between the two, so a
// fleet of hanging connections cannot delay a login.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

class BlockingPool {
 public:
  using Task = std::function<void()>;

  BlockingPool(std::string name, std::size_t max_threads,
               std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops taking work and waits for the running tasks to end; queued tasks
  // that never started are dropped.
  ~BlockingPool();

  void post(Task task);

  const std::string& name() const { return state_->name; }
  std::size_t max_threads() const { return state_->max_threads; }
  // Threads alive now, and tasks running or waiting: for benchmarks and tests.
  std::size_t threads() const;
  std::size_t pending() const;

 private:
  // Shared with the threads, which are detached and may outlive a wait.
  struct State {
    std::string name;
    std::size_t max_threads;
    std::chrono::milliseconds idle_exit;
    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_done;
    std::deque<Task> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    bool stopping = false;
  };
  static void worker(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace velmora
