#pragma once
// The last raw counters read from Xray, per node (its inbound) and per
// subscriber (its user counters). Xray counts from zero after every restart;
// comparing a new reading with its mark tells growth from a restart, so
// stored usage only ever grows.
#include <cstdint>
#include <map>
#include <optional>

#include "storage/database.hpp"

namespace velmora::db {

struct TrafficMarks {
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool operator==(const TrafficMarks&) const = default;
};

// Nothing when no reading was recorded for the node (nodes that older
// versions deployed: their stored counters are the last raw reading).
std::optional<TrafficMarks> node_marks(Database& db, std::int64_t node_id);
// Inside Database::write.
void set_node_marks(Database& db, std::int64_t node_id, TrafficMarks marks);
void erase_node_marks(Database& db, std::int64_t node_id);

// The marks of the subscribers of one node, by subscriber id; subscribers
// without a recorded reading are absent (their counters start at zero).
std::map<std::int64_t, TrafficMarks> subscriber_marks_of_node(Database& db, std::int64_t node_id);
// Inside Database::write.
void set_subscriber_marks(Database& db, std::int64_t subscriber_id, TrafficMarks marks);

// The node's Xray process was started afresh (or stopped): it and every
// subscriber of it count from zero. Inside Database::write.
void restart_counting(Database& db, std::int64_t node_id);

}  // namespace velmora::db
