#pragma once
// The HTTP server's connections as a shared resource: how many are open,
// how many each client network holds, and which wait idle between
// requests. Past the cap, the connection idle the longest makes way for a
// new one (as a browser's keep-alive connection would be closed by any
// server: its next request opens another); while none is idle, new ones
// wait. One network (see network_key) holds at most an eighth of the cap
// (at least 8), so that one client cannot take everyone's places. Used on
// the event loop only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace velmora::http {

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;
  // An idle connection is closed for a new one only once it has waited this
  // long: one idle for a moment may have its request on the way.
  static constexpr auto kMinIdleBeforeEviction = std::chrono::milliseconds(100);

  explicit ConnectionSlots(std::size_t cap);

  std::size_t cap() const { return cap_; }
  std::size_t share() const { return share_; }
  std::size_t open() const { return open_; }

  // Whether `network` may hold one more connection; an empty network (a
  // trusted proxy, which speaks for many) always may.
  bool within_share(const std::string& network) const;
  // Whether a new connection can be served now: below the cap, or with a
  // connection idle long enough to close for it.
  bool has_room(Clock::time_point now) const;
  bool any_idle() const;
  // At the cap, closes the connection idle the longest (when there is one
  // idle long enough); its slot is given back once it has ended.
  void make_room(Clock::time_point now);

  // Counting a connection of `network` ("" for none) while it is open.
  void opened(const std::string& network);
  void closed(const std::string& network);

  struct Idle {
    std::function<void()> close;  // ends the connection's wait
    Clock::time_point since;
    bool closing = false;
  };
  using IdleEntry = std::list<Idle>::iterator;
  // A connection waiting for its next request, until unlisted.
  IdleEntry listed_idle(std::function<void()> close, Clock::time_point now);
  void unlist(IdleEntry entry) { idle_.erase(entry); }

 private:
  // The longest idle that is not closing already, if idle long enough;
  // else the end.
  std::list<Idle>::const_iterator evictable(Clock::time_point now) const;

  std::size_t cap_;
  std::size_t share_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> by_network_;
  std::list<Idle> idle_;  // the longest idle first
};

}  // namespace velmora::http
