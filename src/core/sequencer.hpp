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
 public:
  // Held while the turn lasts; destroying it hands the key to the next waiter.
  class Turn {
   public:
    Turn() = default;
    Turn(KeyedSequencer* owner, std::int64_t key) : owner_(owner), key_(key) {}
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = o.key_;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

   private:
    void release() {
      if (auto* o = std::exchange(owner_, nullptr)) o->release(key_);
    }
    KeyedSequencer* owner_ = nullptr;
    std::int64_t key_ = 0;
  };

  awaitable<Turn> acquire(std::int64_t key) {
    Queue& q = queues_[key];
    if (!q.busy) {
      q.busy = true;
      co_return Turn(this, key);
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    q.waiting.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The releasing turn handed the key over: it stays busy for us.
    co_return Turn(this, key);
  }

  // Keys with a turn taken or waited for: for tests.
  std::size_t active_keys() const { return queues_.size(); }

 private:
  struct Queue {
    bool busy = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiting;
  };

  void release(std::int64_t key) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return;
    Queue& q = it->second;
    if (q.waiting.empty()) {
      queues_.erase(it);
      return;
    }
    std::shared_ptr<asio::steady_timer> next = std::move(q.waiting.front());
    q.waiting.pop_front();
    next->cancel();
  }

  std::unordered_map<std::int64_t, Queue> queues_;
};

}  // namespace velmora
