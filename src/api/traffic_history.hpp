#pragma once
// The traffic history routes of nodes, customers, subscribers and the
// dashboard: ?days= (1-366, 30 by default) and ?step=hour|day (day).
#include <cstdint>
#include <tuple>

#include <nlohmann/json.hpp>

#include "domain/enums.hpp"
#include "schemas/record.hpp"
#include "storage/traffic_history.hpp"

namespace velmora::api {

struct HistoryQuery {
  std::int64_t days = 30;
  HistoryStep step = HistoryStep::DAY;
  static constexpr auto fields() {
    using R = HistoryQuery;
    return std::tuple{schema::opt("days", &R::days).ge(1).le(366), schema::opt("step", &R::step)};
  }
};

// {"step", "days", "from", "to", "points": [{"period", "up", "down", "total"}],
// "up", "down", "total"}, "from" and "to" the window's first and last periods:
// the last `days` days (by day: today and the whole days before it; by
// hour: the hours up to the current one).
nlohmann::ordered_json history_answer(Database& db, const db::HistoryScope& scope, const HistoryQuery& query);

// The window `query` names, as Unix seconds [from, to).
std::pair<std::int64_t, std::int64_t> history_window(const HistoryQuery& query, const DateTime& now);

}  // namespace velmora::api
