#pragma once
// The last raw counters read from a node's Xray process. Xray counts from
// zero after every restart; comparing a new reading with its mark tells
// growth from a restart, so stored usage only ever grows.
#include <cstdint>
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

}  // namespace velmora::db
