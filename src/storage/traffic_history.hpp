#pragma once
// What each traffic read counted, per node and per subscriber, over time.
// A read is added to its hour (local time) as it is recorded: an hour is
// the finest step anyone asks for. Hours older than a week are summed into
// their days, and nothing older than the days kept stays. Reads that
// counted nothing leave no row.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "domain/enums.hpp"
#include "storage/database.hpp"

namespace velmora::db {

enum class HistoryOf { NODE = 1, SUBSCRIBER = 2 };

// The Unix time at which the local hour of `t` starts.
std::int64_t hour_of(const DateTime& t);

// Inside Database::write: `up` and `down` bytes counted in the hour that
// starts at `hour` (Unix seconds of a local hour's start). Nothing when
// both are 0.
void record_traffic(Database& db, HistoryOf of, std::int64_t id, std::int64_t up, std::int64_t down,
                    std::int64_t hour);

// Sums the hours older than a week into their local days and removes rows
// older than `keep_days`, as of `now` (Unix seconds). Inside Database::write.
void compact_traffic_history(Database& db, std::int64_t now, int keep_days);

// Inside Database::write: the rows of objects that are gone.
void erase_traffic_history(Database& db, HistoryOf of, std::int64_t id);

struct HistoryPoint {
  std::string period;  // local time: "YYYY-MM-DD HH:00" or "YYYY-MM-DD"
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool operator==(const HistoryPoint&) const = default;
};

// Whose history: one object, a customer's nodes, or every node.
struct HistoryScope {
  HistoryOf of = HistoryOf::NODE;
  std::optional<std::int64_t> id;           // one node or subscriber
  std::optional<std::int64_t> customer_id;  // the nodes of a customer
};

// The sums per step over [from, to) (Unix seconds), periods with nothing
// counted left out, oldest first. Beyond a week only days are kept: an
// hour step there gives each day at "00:00".
std::vector<HistoryPoint> traffic_history(Database& db, const HistoryScope& scope, std::int64_t from, std::int64_t to,
                                          HistoryStep step);

struct HistoryTotal {
  std::int64_t id = 0;
  std::int64_t up = 0;
  std::int64_t down = 0;
};
// The `limit` nodes that counted most over [from, to), most first.
std::vector<HistoryTotal> top_nodes(Database& db, std::int64_t from, std::int64_t to, int limit);

}  // namespace velmora::db
