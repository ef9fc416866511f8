#include "core/grouped_runner.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora {

namespace detail {
namespace {

// Started coroutines counted down to zero; the first exception is kept.
struct Countdown {
  std::size_t running = 0;
  std::exception_ptr error;
  std::unique_ptr<asio::steady_timer> done;

  void finished() {
    if (--running == 0) done->cancel();
  }
  awaitable<void> wait() {
    boost::system::error_code ec;
    if (running > 0) co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (error) std::rethrow_exception(error);
  }
};

// One task of run_side_by_side; its parameters live in its own frame.
awaitable<void> run_counted(std::shared_ptr<Countdown> countdown,
                                   const std::function<awaitable<void>()>* task) {
  try {
    co_await (*task)();
  } catch (...) {
    if (!countdown->error) countdown->error = std::current_exception();
  }
  countdown->finished();
}

}  // namespace
}  // namespace detail

// Runs every task at once on the caller's executor and returns when all
// have ended; the first exception a task threw is re-thrown then. The tasks
// must outlive the call.
awaitable<void> run_side_by_side(const std::vector<std::function<awaitable<void>()>>& tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto countdown = std::make_shared<detail::Countdown>();
  countdown->running = tasks.size();
  countdown->done = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  for (const auto& task : tasks) asio::co_spawn(executor, detail::run_counted(countdown, &task), asio::detached);
  co_await countdown->wait();
}

// Calls `group(key, indexes)` once per distinct key of `keys`, with the
// indexes of that key's items in item order; at most `parallelism` groups
// run at once. Returns when all have ended; the first exception a group
// threw is re-thrown then (groups not started yet are skipped).
awaitable<void> run_per_key(
    const std::vector<std::int64_t>& keys,
    std::function<awaitable<void>(std::int64_t key, const std::vector<std::size_t>& indexes)> group,
    std::size_t parallelism) {
  struct Shared : detail::Countdown {
    std::deque<std::pair<std::int64_t, std::vector<std::size_t>>> groups;
  };
  auto shared = std::make_shared<Shared>();
  {
    std::vector<std::int64_t> order;
    std::vector<std::vector<std::size_t>> indexes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::size_t g = 0;
      while (g < order.size() && order[g] != keys[i]) ++g;
      if (g == order.size()) {
        order.push_back(keys[i]);
        indexes.emplace_back();
      }
      indexes[g].push_back(i);
    }
    for (std::size_t g = 0; g < order.size(); ++g) shared->groups.emplace_back(order[g], std::move(indexes[g]));
  }
  if (shared->groups.empty()) co_return;

  auto executor = co_await asio::this_coro::executor;
  shared->done = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto worker = [shared, group]() -> awaitable<void> {
    while (!shared->groups.empty() && !shared->error) {
      std::pair<std::int64_t, std::vector<std::size_t>> next = std::move(shared->groups.front());
      shared->groups.pop_front();
      try {
        co_await group(next.first, next.second);
      } catch (...) {
        if (!shared->error) shared->error = std::current_exception();
      }
    }
    shared->finished();
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallelism, shared->groups.size()));
  shared->running = workers;
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(executor, worker(), asio::detached);
  co_await shared->wait();
}

}  // namespace velmora
