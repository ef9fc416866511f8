/*
 * Counts recent login failures per network and tells callers how long a blocked network must wait.
 * Public methods take the mutex and look up an entry by network key; the private helpers take no
 * lock and rely on the caller holding it. Expiry is lazy: no timer runs, and old failures are
 * dropped when an entry is next consulted, extended or considered for eviction. The caller
 * supplies the time, and calls must pass non-decreasing values for the queues to stay sorted.
 */
#include "security/login_throttle.hpp"

#include "core/address_ranges.hpp"

namespace velmora::security {

// Stops at the first live failure, which works because the oldest is in front. With a 300-second
// window, a failure at 0 is gone at exactly 300.
void LoginThrottle::forget_expired(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
  while (!failures.empty() && failures.front() + window_ <= now) failures.pop_front();
}

// Expects forget_expired to have run already. A recent last_report keeps the entry, since without
// it due_reports could tell the same network again within the window.
bool LoginThrottle::spent(const Entry& entry, Clock::time_point now) const {
  return entry.failures.empty() && entry.unreported == 0 && (!entry.last_report || *entry.last_report + window_ <= now);
}

std::optional<std::chrono::seconds> LoginThrottle::wait_of(Entry& entry, Clock::time_point now) const {
  forget_expired(entry.failures, now);
  if (entry.failures.size() < max_failures_) return std::nullopt;
  // Free again when the oldest failure of the last `max_failures_` expires.
  const Clock::time_point free_at = entry.failures[entry.failures.size() - max_failures_] + window_;
  // Rounds up so that nobody is told to return too early. With a limit of 5, a 300-second window
  // and failures at 0, 10, 20, 30 and 40, the wait at 100.5 is 199.5 seconds, returned as 200.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
  return std::max(wait, std::chrono::seconds(1));
}

std::optional<std::chrono::seconds> LoginThrottle::retry_after(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(network_key(address));
  if (it == entries_.end()) return std::nullopt;
  auto wait = wait_of(it->second, now);
  // wait_of has just dropped expired failures, so an entry with nothing left is removed here
  // instead of taking up capacity.
  if (spent(it->second, now)) entries_.erase(it);
  return wait;
}

std::optional<std::chrono::seconds> LoginThrottle::refuse(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(network_key(address));
  if (it == entries_.end()) return std::nullopt;
  auto wait = wait_of(it->second, now);
  // Only the count changes: a refused attempt is not a new failure and does not prolong the wait.
  if (wait) ++it->second.unreported;
  return wait;
}

void LoginThrottle::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::string key = network_key(address);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Runs before the insertion, and only for a new network, so the map does not grow past the
    // capacity.
    if (entries_.size() >= capacity_) make_room(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  forget_expired(it->second.failures, now);
  it->second.failures.push_back(now);
  while (it->second.failures.size() > max_failures_) it->second.failures.pop_front();
}

void LoginThrottle::record_success(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(network_key(address));
  if (it == entries_.end()) return;
  // Refusals not told yet are still told.
  it->second.failures.clear();
  if (it->second.unreported == 0) entries_.erase(it);
}

std::vector<LoginThrottle::Report> LoginThrottle::due_reports(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Report> due;
  for (auto& [network, entry] : entries_) {
    // A network told at 0 with a 300-second window and refused again at 10 is skipped until 300;
    // its count keeps growing meanwhile.
    if (entry.unreported == 0 || (entry.last_report && *entry.last_report + window_ > now)) continue;
    due.push_back({network, entry.unreported});
    entry.unreported = 0;
    entry.last_report = now;
  }
  return due;
}

std::size_t LoginThrottle::tracked() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// First sweeps out spent entries, then, if the map is still full, evicts one more. An evicted
// entry takes its untold refusals with it.
void LoginThrottle::make_room(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    forget_expired(it->second.failures, now);
    // erase returns the next iterator; advancing the erased one would be invalid.
    it = spent(it->second, now) ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < capacity_) return;
  // The network whose latest failure is oldest; one without failures first.
  auto latest = [](const Entry& e) { return e.failures.empty() ? Clock::time_point::min() : e.failures.back(); };
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (latest(it->second) < latest(oldest->second)) oldest = it;
  entries_.erase(oldest);
}

}  // namespace velmora::security
