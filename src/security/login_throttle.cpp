#include "security/login_throttle.hpp"

namespace velmora::security {

void LoginThrottle::forget_expired(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
  while (!failures.empty() && failures.front() + window_ <= now) failures.pop_front();
}

std::optional<std::chrono::seconds> LoginThrottle::retry_after(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return std::nullopt;
  forget_expired(it->second, now);
  if (it->second.size() < max_failures_) {
    if (it->second.empty()) failures_.erase(it);
    return std::nullopt;
  }
  // Free again when the oldest failure of the last `max_failures_` expires.
  const Clock::time_point free_at = it->second[it->second.size() - max_failures_] + window_;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
  return std::max(wait, std::chrono::seconds(1));
}

void LoginThrottle::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) {
    if (failures_.size() >= capacity_) make_room(now);
    it = failures_.emplace(address, std::deque<Clock::time_point>{}).first;
  }
  forget_expired(it->second, now);
  it->second.push_back(now);
  while (it->second.size() > max_failures_) it->second.pop_front();
}

void LoginThrottle::record_success(const std::string& address) {
  std::lock_guard lock(mutex_);
  failures_.erase(address);
}

std::size_t LoginThrottle::tracked() const {
  std::lock_guard lock(mutex_);
  return failures_.size();
}

void LoginThrottle::make_room(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    forget_expired(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  if (failures_.size() < capacity_) return;
  auto oldest = failures_.begin();
  for (auto it = failures_.begin(); it != failures_.end(); ++it)
    if (it->second.back() < oldest->second.back()) oldest = it;
  failures_.erase(oldest);
}

}  // namespace velmora::security
