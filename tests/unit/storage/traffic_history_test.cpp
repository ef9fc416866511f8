// The traffic history table: hours, their days after a week, retention.
#include <ctime>

#include "storage/traffic_history.hpp"
#include "storage_fixture.hpp"

namespace velmora {
namespace {

using db::HistoryOf;
using db::HistoryScope;

// The time is read once per test, so the readings, the compaction and the query windows all count
// from the same second.
struct TrafficHistory : test::StorageTest {
  std::int64_t now = std::time(nullptr);
  std::int64_t hour(std::int64_t t) { return db::hour_of(DateTime::from_unix_local(t)); }
  // The window ends an hour past now, so the hour in progress lies inside it.
  std::vector<db::HistoryPoint> days(const HistoryScope& scope, std::int64_t from) {
    return db::traffic_history(db, scope, from, now + 3600, HistoryStep::DAY);
  }
  // Counts through the read-only second connection, which sees only committed data; the condition
  // goes into the SQL as written.
  int rows(const std::string& where) { return std::stoi(text("SELECT count(*) FROM traffic_history WHERE " + where)); }
};

TEST_F(TrafficHistory, CompactionKeepsEveryDaySumAndDropsWhatIsTooOld) {
  // 40 days of readings every 5 hours, two nodes and a subscriber; two
  // readings in one hour add up.
  db.write([&] {
    // 192 steps of 5 hours make exactly 40 days, so the last reading falls on now itself. As 5
    // does not divide 24, a full day gets four or five readings and day sums differ.
    for (std::int64_t t = now - 40 * 86400; t <= now; t += 5 * 3600) {
      db::record_traffic(db, HistoryOf::NODE, 1, 100, 1, hour(t));
      db::record_traffic(db, HistoryOf::NODE, 1, 100, 1, hour(t));
      db::record_traffic(db, HistoryOf::NODE, 2, 300, 3, hour(t));
      db::record_traffic(db, HistoryOf::SUBSCRIBER, 1, 5, 5, hour(t));
      db::record_traffic(db, HistoryOf::NODE, 3, 0, 0, hour(t));  // nothing counted: no row
    }
  });
  EXPECT_EQ(rows("kind = 1 AND object_id = 3"), 0);
  // Whole days only: the first day kept starts at a local midnight.
  DateTimeFields first = DateTime::from_unix_local(now - 28 * 86400).fields();
  first.hour = first.minute = first.second = first.microsecond = 0;
  // Going back to midnight gives a start about 29 days ago at most, inside the 30 days passed to
  // the compaction, so sums before and after can be compared.
  const std::int64_t kept_from = DateTime::from_fields(first).to_unix_local();
  const HistoryScope node1{HistoryOf::NODE, 1, std::nullopt};
  const auto before = days(node1, kept_from);
  const auto fleet_before = days(HistoryScope{}, kept_from);
  const auto hours_before = db::traffic_history(db, node1, now - 2 * 86400, now + 3600, HistoryStep::HOUR);

  db.write([&] { db::compact_traffic_history(db, now, 30); });
  EXPECT_EQ(days(node1, kept_from), before) << "every day's sum is kept";
  EXPECT_EQ(days(HistoryScope{}, kept_from), fleet_before);
  EXPECT_EQ(db::traffic_history(db, node1, now - 2 * 86400, now + 3600, HistoryStep::HOUR), hours_before)
      << "the last week stays by the hour";
  EXPECT_EQ(rows("daily = 0 AND at < " + std::to_string(now - 7 * 86400)), 0);
  EXPECT_EQ(rows("at < " + std::to_string(now - 31 * 86400)), 0);
  // Shows that old hours were folded into day rows and not merely deleted.
  EXPECT_GT(rows("daily = 1"), 0);

  // A second run changes nothing.
  db.write([&] { db::compact_traffic_history(db, now, 30); });
  EXPECT_EQ(days(node1, kept_from), before);

  const auto top = db::top_nodes(db, now - 7 * 86400, now + 3600, 10);
  // Per step node 2 gains 300 + 3 and node 1 twice 100 + 1, so 303 ranks above 202. Node 3 has no
  // rows, and the subscriber must not show up as a node.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].id, 2);
  EXPECT_EQ(top[1].id, 1);
  EXPECT_EQ(days(HistoryScope{HistoryOf::SUBSCRIBER, 1, std::nullopt}, kept_from).front().up % 5, 0);

  db.write([&] { db::erase_traffic_history(db, HistoryOf::NODE, 1); });
  EXPECT_TRUE(days(node1, 0).empty());
  EXPECT_FALSE(days(HistoryScope{HistoryOf::SUBSCRIBER, 1, std::nullopt}, 0).empty()) << "only that node's rows go";
}

}  // namespace
}  // namespace velmora
