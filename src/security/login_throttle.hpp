#pragma once
// Failed logins per client address. After `max_failures` failures within
// `window`, further attempts from that address are refused without looking
// at the password until the oldest of those failures leaves the window; a
// successful login clears the address. Held in memory, at most `capacity`
// addresses: when full, addresses whose failures have all expired go first,
// then the one whose latest failure is oldest. Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::security {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(std::size_t max_failures = 5, std::chrono::seconds window = std::chrono::minutes(5),
                         std::size_t capacity = 10000)
      : max_failures_(max_failures), window_(window), capacity_(capacity) {}

  // How long the address must wait (whole seconds, at least 1), or nothing
  // when it may try now.
  std::optional<std::chrono::seconds> retry_after(const std::string& address, Clock::time_point now);
  void record_failure(const std::string& address, Clock::time_point now);
  void record_success(const std::string& address);

  std::size_t tracked() const;

 private:
  void forget_expired(std::deque<Clock::time_point>& failures, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  const std::size_t max_failures_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace velmora::security
