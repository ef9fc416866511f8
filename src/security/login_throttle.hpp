#pragma once
// Failed logins per client network (an IPv4 address, an IPv6 /64: see
// network_key). After `max_failures` failures within `window`, further
// attempts from that network are refused without looking at the password
// until the oldest of those failures leaves the window; a successful login
// clears the network. Refusals are counted and told at most once a window
// per network (due_reports), so a flood of refused attempts leaves a few
// lines, not one each. Held in memory, at most `capacity` networks: when
// full, networks whose failures have all expired go first, then the one
// whose latest failure is oldest. Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::security {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Refusals of one network not told yet.
  struct Report {
    std::string network;
    std::size_t refused = 0;
  };

  explicit LoginThrottle(std::size_t max_failures = 5, std::chrono::seconds window = std::chrono::minutes(5),
                         std::size_t capacity = 10000)
      : max_failures_(max_failures), window_(window), capacity_(capacity) {}

  // How long the address's network must wait (whole seconds, at least 1),
  // or nothing when it may try now.
  std::optional<std::chrono::seconds> retry_after(const std::string& address, Clock::time_point now);
  // retry_after, and a refusal counted when it must wait.
  std::optional<std::chrono::seconds> refuse(const std::string& address, Clock::time_point now);
  void record_failure(const std::string& address, Clock::time_point now);
  void record_success(const std::string& address);

  // The networks with refusals to tell: those never told, and those last
  // told a window ago or more. Each is told once; its count starts again.
  std::vector<Report> due_reports(Clock::time_point now);

  std::size_t tracked() const;

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;
    std::size_t unreported = 0;
    std::optional<Clock::time_point> last_report;
  };
  std::optional<std::chrono::seconds> wait_of(Entry& entry, Clock::time_point now) const;
  void forget_expired(std::deque<Clock::time_point>& failures, Clock::time_point now) const;
  // Whether the entry holds nothing worth keeping.
  bool spent(const Entry& entry, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  const std::size_t max_failures_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmora::security
