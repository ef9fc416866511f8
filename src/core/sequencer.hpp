#pragma once
// Turns taken one at a time per key (a relay server's id), in the order they
// were asked for; different keys never wait for each other. Lives on the
// event loop: acquire and release run on the loop thread only, so there is
// no lock; a waiting coroutine sleeps on a timer that release() cancels.
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"

namespace velmora {

class KeyedSequencer {
  struct Queue {
    bool busy = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiting;
  };
  using Queues = std::unordered_map<std::int64_t, Queue>;

 public:
  // Held while the turn lasts; destroying it hands the key to the next waiter.
  // A turn that outlives its sequencer (a coroutine frame destroyed with the
  // event loop, after the application) releases nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(std::weak_ptr<Queues> owner, std::int64_t key) : owner_(std::move(owner)), key_(key) {}
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, {})), key_(o.key_) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, {});
        key_ = o.key_;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

   private:
    void release() {
      if (auto queues = std::exchange(owner_, {}).lock()) KeyedSequencer::release(*queues, key_);
    }
    std::weak_ptr<Queues> owner_;
    std::int64_t key_ = 0;
  };

  awaitable<Turn> acquire(std::int64_t key) {
    Queue& q = (*queues_)[key];
    if (!q.busy) {
      q.busy = true;
      co_return Turn(queues_, key);
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    q.waiting.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The releasing turn handed the key over: it stays busy for us.
    co_return Turn(queues_, key);
  }

  // Keys with a turn taken or waited for: for tests.
  std::size_t active_keys() const { return queues_->size(); }

 private:
  static void release(Queues& queues, std::int64_t key) {
    auto it = queues.find(key);
    if (it == queues.end()) return;
    Queue& q = it->second;
    if (q.waiting.empty()) {
      queues.erase(it);
      return;
    }
    std::shared_ptr<asio::steady_timer> next = std::move(q.waiting.front());
    q.waiting.pop_front();
    next->cancel();
  }

  std::shared_ptr<Queues> queues_ = std::make_shared<Queues>();
};

}  // namespace velmora
