// The pools that keep blocking work off the event loop: they grow with the
// work up to their limit, queue past it, and shed idle threads.
#include "core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

// Tasks that block until released, counting how many are inside at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most_inside = 0, finished = 0;

  BlockingPool::Task task() {
    return [this] {
      std::unique_lock lock(m);
      most_inside = std::max(most_inside, ++inside);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --inside;
      ++finished;
      cv.notify_all();
    };
  }
  void wait_inside(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void release_all() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait_finished(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return finished >= n; });
  }
};

TEST(BlockingPool, EveryBlockedTaskGetsAThreadUpToTheLimit) {
  BlockingPool pool("test", 64);
  Gate gate;
  for (int i = 0; i < 50; ++i) pool.post(gate.task());
  gate.wait_inside(50);  // would hang if tasks queued behind each other
  EXPECT_EQ(pool.threads(), 50u);
  gate.release_all();
  gate.wait_finished(50);
}

TEST(BlockingPool, WorkPastTheLimitWaitsItsTurn) {
  BlockingPool pool("test", 3);
  Gate gate;
  for (int i = 0; i < 7; ++i) pool.post(gate.task());
  gate.wait_inside(3);
  EXPECT_EQ(pool.pending(), 7u);
  gate.release_all();
  gate.wait_finished(7);
  EXPECT_EQ(gate.most_inside, 3);
  EXPECT_LE(pool.threads(), 3u);
}

TEST(BlockingPool, IdleThreadsEndAndComeBack) {
  BlockingPool pool("test", 8, std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.post([&] { ++ran; });
  while (ran < 4) std::this_thread::yield();
  while (pool.threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool.post([&] { ++ran; });
  while (ran < 5) std::this_thread::yield();
}

TEST(BlockingPool, DestructionWaitsForRunningWork) {
  std::atomic<bool> started{false}, done{false};
  {
    BlockingPool pool("test", 2);
    pool.post([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace velmora
