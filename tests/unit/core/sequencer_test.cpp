// Per-server turns on the event loop: one at a time per key, in the order
// asked, and different keys never wait for each other.
#include "core/sequencer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace velmora {
namespace {

// The name is taken by value because the coroutine body first runs inside loop.run(), after the
// caller's temporary string is gone; seq and log are references and must outlive the run.
awaitable<void> hold(KeyedSequencer& seq, std::int64_t key, std::string name, std::vector<std::string>& log) {
  KeyedSequencer::Turn turn = co_await seq.acquire(key);
  log.push_back(name + " in");
  // Suspends while the turn is held, so the other coroutines get to run; a missing wait in the
  // sequencer would show as interleaved entries.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await pause.async_wait(asio::use_awaitable);
  log.push_back(name + " out");
}

TEST(KeyedSequencer, OneTurnAtATimePerKeyInOrder) {
  asio::io_context loop;
  KeyedSequencer seq;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(loop, hold(seq, 7, name, log), asio::detached);
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_EQ(seq.active_keys(), 0u) << "finished keys are forgotten";
}

TEST(KeyedSequencer, DifferentKeysOverlap) {
  asio::io_context loop;
  KeyedSequencer seq;
  std::vector<std::string> log;
  asio::co_spawn(loop, hold(seq, 1, "x", log), asio::detached);
  asio::co_spawn(loop, hold(seq, 2, "y", log), asio::detached);
  loop.run();
  // "y in" before "x out" shows that key 2 entered while key 1 was still held.
  EXPECT_EQ(log, (std::vector<std::string>{"x in", "y in", "x out", "y out"}));
}

TEST(KeyedSequencer, ATurnEndsWhenItsHolderThrows) {
  asio::io_context loop;
  KeyedSequencer seq;
  std::vector<std::string> log;
  // The closure is a named local because its coroutine reads seq through the captures, so it has
  // to live until loop.run() returns.
  auto failing = [&]() -> awaitable<void> {
    KeyedSequencer::Turn turn = co_await seq.acquire(5);
    throw std::runtime_error("remote work failed");
  };
  asio::co_spawn(loop, failing(), asio::detached);
  asio::co_spawn(loop, hold(seq, 5, "next", log), asio::detached);
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"next in", "next out"}));
}

}  // namespace
}  // namespace velmora
