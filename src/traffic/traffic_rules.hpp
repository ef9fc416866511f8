#pragma once
// The pure part of traffic accounting: reading the statistics script's
// reply, carrying the counters across Xray restarts, the limit and expiry
// decisions, and the presentation calculations. No I/O and no logging: the
// reply parser says what to log and the caller logs it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.hpp"
#include "core/logging/level.hpp"

namespace velmora::traffic_rules {

inline constexpr std::string_view kExpiredReason = "套餐已过期";
inline constexpr std::string_view kOverLimitReason = "流量已超限";

struct LogLine {
  logging::Level level = logging::Level::kInfo;
  std::string text{};
  bool operator==(const LogLine&) const = default;
};

// Byte counts of the two directions.
struct Counters {
  std::int64_t up = 0;
  std::int64_t down = 0;
  // up + down, held at the int64 maximum instead of wrapping.
  std::int64_t total() const;
  bool operator==(const Counters&) const = default;
};

// What one run of the statistics script said.
struct StatsReply {
  // The read counts: at least two fields and numbers that fit. An
  // "ERROR:<kind>" line is a successful read (of zeros, as the script
  // prints them).
  bool ok = false;
  std::int64_t up = 0;
  std::int64_t down = 0;
  // The text after "ERROR:" when the third field starts with it.
  std::optional<std::string> error_kind{};
  // In order, for the traffic service's logger.
  std::vector<LogLine> log{};
};

// Reads "<up> <down> OK" or "0 0 ERROR:<kind>" from the script's standard
// output. The remote exit status (`success`) only appears in the debug line.
// Fields are split at runs of white space (Python's notion of it, so a
// no-break space separates too); extra fields are ignored; a field that is
// not all ASCII digits (a sign, "abc", noise) counts as 0. A field of digits
// too large for 64 bits cannot be converted: the read fails with an error
// line rather than turning into 0, which the carry-over would take for an
// Xray restart.
StatsReply parse_stats_reply(std::int64_t node_id, std::string_view out, std::string_view err, bool success);

// What one run of the server's statistics script (traffic_scripts.hpp:
// server_stats_script) said about one node.
struct NodeReading {
  // The node's counters, as parse_stats_reply reads the rest of its line
  // (so an "ERROR:<kind>" line is a successful read of zeros); not ok when
  // the run printed no line for the node or was cut short.
  StatsReply node{};
  // Only when the line says "OK": the node's users' counters by subscriber
  // id, from its fields "<id>:<up>:<down>" of digits that fit; a user that
  // is not listed (Xray lists no counter still at zero) reads 0. Fields of
  // another shape are left out.
  bool users_read = false;
  std::map<std::int64_t, Counters> users{};
};

// Reads the run's standard output for the nodes `node_ids`: each node's
// first line (one that starts with its id), when the run ended with its
// last line "END". Lines of other nodes are ignored. Log lines for the
// traffic service's logger go into each node's `node.log`.
std::map<std::int64_t, NodeReading> parse_server_stats_reply(const std::vector<std::int64_t>& node_ids,
                                                             std::string_view out, std::string_view err,
                                                             bool success);

// The stored counters accumulate across Xray restarts (Xray's own restart
// from zero with its process). `marks` are the raw values of the last read:
// the next read adds what grew since. A raw value below its mark means the
// process restarted since that read, and all of it is new.
struct Accounting {
  Counters counters{};
  Counters marks{};
  bool operator==(const Accounting&) const = default;
};

// The accounting after one read. A failed read or an "ERROR:" reply changes
// nothing. Per direction:
//   raw >= mark      counter += raw - mark, mark = raw
//   0 < raw < mark   counter += raw, mark = raw (restart seen)
//   raw == 0 < mark  nothing: the script prints 0 both for a counter it
//                    could not read and for a fresh process; taking a failed
//                    read for a restart would make the next read add again
//                    all that the process had already counted. After a real
//                    restart the next nonzero read is below the kept mark
//                    and is added whole.
// Sums hold at the int64 maximum; negative stored values (which reads never
// produce) are taken as 0 for marks and kept as they are for counters.
Accounting carry_over(const Accounting& stored, const StatsReply& reply);

// The node's traffic-exceeded flag after a successful read: with a limit
// above 0 it is set once the total reaches the limit and otherwise left as
// it was (only a reset or a settings change clears it); without a limit
// (none, or 0 or less) it is cleared.
bool exceeded_after_read(bool exceeded, std::optional<std::int64_t> limit, std::int64_t total);

// Whether `now` is at or after the expiry; never without an expiry.
bool has_expired(const std::optional<DateTime>& expire_at, DateTime now);

// The limit check of one running node, on its stored total.
struct LimitDecision {
  bool expired = false;     // set the node's expired flag
  bool over_limit = false;  // set the node's traffic-exceeded flag
  // Both false: the node stays and its flags stay as they are.
  bool stop() const { return expired || over_limit; }
  // "流量已超限" when over the limit (also when expired as well), else
  // "套餐已过期"; empty when the node stays.
  std::string_view reason() const;
  bool operator==(const LimitDecision&) const = default;
};

LimitDecision check_limits(const std::optional<DateTime>& expire_at, DateTime now, std::optional<std::int64_t> limit,
                           std::int64_t total);

// Nothing without an expiry; 0 once it is reached; else the whole days left
// (23 hours left give 0).
std::optional<std::int64_t> calculate_days_remaining(const std::optional<DateTime>& expire_at, DateTime now);

// used / limit * 100, at most 100.0 and not rounded; 0.0 without a limit
// (none, or 0 or less).
double calculate_traffic_percent(std::int64_t used, std::optional<std::int64_t> limit);

// "512 B", "1.50 KB", "3.20 MB", "1.00 GB": bytes below 1024 as they are,
// larger counts in the largest unit up to GB with printf's "%.2f" (the
// nearest hundredth; the exact double decides halfway cases).
std::string format_bytes(std::int64_t bytes);

}  // namespace velmora::traffic_rules
