/*
 * Turns a history query into a time window, reads the traffic points inside it and adds up their
 * totals for the answer.
 */
#include "api/traffic_history.hpp"

namespace velmora::api {

std::pair<std::int64_t, std::int64_t> history_window(const HistoryQuery& query, const DateTime& now) {
  const std::int64_t next_hour = db::hour_of(now) + 3600;
  // By hour, with days = 1 at 14:30: the window runs from 15:00 yesterday to 15:00 today, 24 hours
  // including the current one.
  if (query.step == HistoryStep::HOUR) return {next_hour - query.days * 24 * 3600, next_hour};
  // Today counts as one of the days, so days = 30 goes back 29 and days = 1 stays on today.
  DateTimeFields f = now.plus_days(-(query.days - 1)).fields();
  f.hour = f.minute = f.second = f.microsecond = 0;
  return {DateTime::from_fields(f).to_unix_local(), next_hour};
}

nlohmann::ordered_json history_answer(Database& db, const db::HistoryScope& scope, const HistoryQuery& query) {
  const auto [from, to] = history_window(query, DateTime::now());
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  std::int64_t up = 0, down = 0;
  for (const db::HistoryPoint& p : db::traffic_history(db, scope, from, to, query.step)) {
    points.push_back({{"period", p.period}, {"up", p.up}, {"down", p.down}, {"total", p.up + p.down}});
    up += p.up;
    down += p.down;
  }
  // The first and last periods of the window, as the panel's clock names
  // them: a chart fills the periods between with zeros.
  const auto label = [&](std::int64_t at) {
    const std::string text = DateTime::from_unix_local(at).to_db();
    return query.step == HistoryStep::DAY ? text.substr(0, 10) : text.substr(0, 13) + ":00";
  };
  // The window's end is exclusive, so one second is taken off: an end of 15:00 is labelled 14:00,
  // and an end at midnight does not name tomorrow.
  return {{"step", enum_value(query.step)}, {"days", query.days}, {"from", label(from)}, {"to", label(to - 1)},
          {"points", points}, {"up", up}, {"down", down}, {"total", up + down}};
}

}  // namespace velmora::api
