#pragma once
// A number of bytes shared by the connections of the event loop, such as
// the request bodies being read at once. A lease that does not fit waits,
// first come first served, until earlier leases end. Used from the event
// loop's thread only.
#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"

namespace velmora::http {

class ByteBudget {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset();

   private:
    friend class ByteBudget;
    Lease(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t capacity) : capacity_(capacity), available_(capacity) {}

  // Waits until `bytes` (at most the whole budget) are free and takes them.
  awaitable<Lease> acquire(std::size_t bytes);
  std::size_t available() const { return available_; }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex, std::size_t n) : timer(ex), bytes(n) {}
    asio::steady_timer timer;
    std::size_t bytes;
    bool granted = false;
  };
  void release(std::size_t bytes);

  const std::size_t capacity_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velmora::http
