/*
 * Counts open connections in total and per network, and picks an idle one to close when the cap is
 * reached. make_room() only flags the entry and calls its close callback; the count falls when
 * closed() is called. Idle entries are appended, so the longest idle stands first.
 */
#include "http/connection_slots.hpp"

#include <algorithm>

namespace velmora::http {

namespace {

constexpr std::size_t kShareDivisor = 8;
constexpr std::size_t kMinShare = 8;

}  // namespace

// A cap of 100 gives each network 12; a cap of 40 gives the minimum of 8, not 5.
ConnectionSlots::ConnectionSlots(std::size_t cap) : cap_(cap), share_(std::max(kMinShare, cap / kShareDivisor)) {}

bool ConnectionSlots::within_share(const std::string& network) const {
  // An empty network is not counted and has no limit.
  if (network.empty()) return true;
  const auto held = by_network_.find(network);
  return held == by_network_.end() || held->second < share_;
}

std::list<ConnectionSlots::Idle>::const_iterator ConnectionSlots::evictable(Clock::time_point now) const {
  const auto first = std::find_if(idle_.begin(), idle_.end(), [](const Idle& c) { return !c.closing; });
  // If the first candidate is too fresh, the later ones are too.
  return first != idle_.end() && now - first->since >= kMinIdleBeforeEviction ? first : idle_.end();
}

bool ConnectionSlots::has_room(Clock::time_point now) const { return open_ < cap_ || evictable(now) != idle_.end(); }

bool ConnectionSlots::any_idle() const {
  return std::any_of(idle_.begin(), idle_.end(), [](const Idle& c) { return !c.closing; });
}

void ConnectionSlots::make_room(Clock::time_point now) {
  if (open_ < cap_) return;
  const auto found = evictable(now);
  if (found == idle_.end()) return;
  Idle& idle = *idle_.erase(found, found);  // the same entry, writable
  // Set before close(), so this entry is not picked twice.
  idle.closing = true;
  idle.close();
}

void ConnectionSlots::opened(const std::string& network) {
  ++open_;
  if (!network.empty()) ++by_network_[network];
}

void ConnectionSlots::closed(const std::string& network) {
  --open_;
  if (network.empty()) return;
  auto it = by_network_.find(network);
  if (it != by_network_.end() && --it->second == 0) by_network_.erase(it);
}

ConnectionSlots::IdleEntry ConnectionSlots::listed_idle(std::function<void()> close, Clock::time_point now) {
  return idle_.insert(idle_.end(), Idle{std::move(close), now});
}

}  // namespace velmora::http
