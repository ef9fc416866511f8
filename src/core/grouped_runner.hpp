#pragma once
// Work over many items on the event loop: items that share a key (a relay
// server) run one after another in their order, items of different keys run
// side by side, at most `parallelism` keys at once. Results come back in the
// items' order, whatever order the work finished in, so an answer built from
// them reads exactly as a sequential run's would.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"

namespace velmora {

template <class Result>
awaitable<std::vector<Result>> run_grouped(const std::vector<std::int64_t>& keys,
                                           std::function<awaitable<Result>(std::size_t index)> work,
                                           std::size_t parallelism) {
  struct Shared {
    std::vector<std::optional<Result>> results;
    std::deque<std::vector<std::size_t>> groups;  // indexes per key, in item order
    std::size_t running = 0;
    std::exception_ptr error;
    std::unique_ptr<asio::steady_timer> done;
  };
  auto shared = std::make_shared<Shared>();
  shared->results.resize(keys.size());
  {
    std::vector<std::int64_t> order;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::size_t g = 0;
      while (g < order.size() && order[g] != keys[i]) ++g;
      if (g == order.size()) {
        order.push_back(keys[i]);
        groups.emplace_back();
      }
      groups[g].push_back(i);
    }
    for (auto& g : groups) shared->groups.push_back(std::move(g));
  }
  if (shared->groups.empty()) co_return std::vector<Result>{};

  auto executor = co_await asio::this_coro::executor;
  shared->done = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto worker = [shared, work]() -> awaitable<void> {
    while (!shared->groups.empty() && !shared->error) {
      std::vector<std::size_t> group = std::move(shared->groups.front());
      shared->groups.pop_front();
      for (std::size_t index : group) {
        try {
          shared->results[index] = co_await work(index);
        } catch (...) {
          if (!shared->error) shared->error = std::current_exception();
        }
      }
    }
    if (--shared->running == 0) shared->done->cancel();
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallelism, shared->groups.size()));
  shared->running = workers;
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(executor, worker(), asio::detached);
  boost::system::error_code ec;
  co_await shared->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (shared->error) std::rethrow_exception(shared->error);
  std::vector<Result> out;
  out.reserve(shared->results.size());
  for (auto& r : shared->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace velmora
