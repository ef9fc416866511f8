/*
 * Lends out a fixed number of bytes and queues whoever does not fit. acquire() takes its bytes at
 * once or parks a Waiter. Ending a Lease calls release(), which books the bytes for the waiter,
 * marks it granted and cancels its timer to wake it.
 */
#include "http/byte_budget.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora::http {

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void ByteBudget::Lease::reset() {
  if (budget_) budget_->release(bytes_);
  budget_ = nullptr;
}

awaitable<ByteBudget::Lease> ByteBudget::acquire(std::size_t bytes) {
  // Unclamped, a request above the capacity would wait for ever.
  bytes = std::min(bytes, capacity_);
  if (waiters_.empty() && available_ >= bytes) {
    available_ -= bytes;
    co_return Lease(this, bytes);
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes);
  waiters_.push_back(waiter);
  // Only the flag ends the wait; a timer that merely expires is set again.
  while (!waiter->granted) {
    waiter->timer.expires_after(std::chrono::hours(1));
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Lease(this, bytes);
}

void ByteBudget::release(std::size_t bytes) {
  available_ += bytes;
  // Stops at the first waiter that does not fit, so smaller ones cannot overtake it.
  while (!waiters_.empty() && waiters_.front()->bytes <= available_) {
    const auto waiter = waiters_.front();
    waiters_.pop_front();
    available_ -= waiter->bytes;
    waiter->granted = true;
    waiter->timer.cancel();
  }
}

}  // namespace velmora::http
