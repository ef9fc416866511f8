/*
 * Checks the rules that turn the text a node's statistics script prints into stored traffic and
 * then into decisions. A reply is parsed into a reading with its log lines, the reading is carried
 * over into stored counters and marks, and totals are held against limits and expiry times. Most
 * tests are tables of named cases run through one loop, with the case name printed on failure. The
 * functions get their inputs as arguments, the current time included, so the tests need no
 * database, network or clock. The carry-over tests also feed parser results straight in, which
 * ties the two stages together.
 */
#include "traffic/traffic_rules.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::traffic_rules {
namespace {

using logging::Level;
using namespace std::string_literals;

// The upper edge of the counters: sums are expected to stop here, since going past it would
// overflow a signed integer.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Only digits, but far longer than the 19 that the largest int64 has, so it is a number by shape
// that cannot be held.
const std::string kThirtyDigits = "123456789012345678901234567890";

// ---------------------------------------------------------------------------
// Reply parsing.

std::string debug_line(const std::string& out, const std::string& err, bool success) {
  // The node number is fixed at 7, so callers must parse their reply as node 7. Log lines are
  // compared as whole strings, so quotes and separators here have to match the parser's output
  // exactly.
  return "节点 7 流量查询结果: success=" + std::string(success ? "true" : "false") + ", stdout='" + out +
         "', stderr='" + err + "'";
}

// The reply is split at white space: the first two fields are the counters, and a third field
// starting with "ERROR:" gives the error kind. Fewer than two fields fail the read. A field that
// is not purely digits reads as 0, while digits too large for int64 fail the whole read.
TEST(StatsReply, Table) {
  struct Case {
    std::string name;
    std::string out;
    bool ok;
    std::int64_t up;
    std::int64_t down;
    std::optional<std::string> error_kind;
    std::optional<LogLine> after_debug;  // the line after the debug line, if any
  };
  // Takes the numbers as text because the log shows the parsed value and not the field as sent:
  // "000123" is expected as 123.
  const auto info = [](std::string up, std::string down) {
    return LogLine{Level::kInfo, "节点 7 流量: 上传=" + up + ", 下载=" + down};
  };
  // The s suffix on the literals with NUL bytes keeps the whole text; without it the string would
  // end at the first NUL. "12\x00" and "34" are separate literals because a hex escape would
  // otherwise take in the digits after it. The PNG noise is a successful read of zeros because its
  // line breaks split it into three fields, enough for two counters.
  const std::vector<Case> cases = {
      {"counters", "100 200 OK\n", true, 100, 200, std::nullopt, info("100", "200")},
      {"error line is a read of zeros", "0 0 ERROR:service_not_running\n", true, 0, 0, "service_not_running",
       LogLine{Level::kWarning, "节点 7 流量获取问题: service_not_running"}},
      {"other error kinds pass through", "0 0 ERROR:api_not_listening", true, 0, 0, "api_not_listening",
       LogLine{Level::kWarning, "节点 7 流量获取问题: api_not_listening"}},
      {"bare ERROR: has an empty kind", "0 0 ERROR:", true, 0, 0, "",
       LogLine{Level::kWarning, "节点 7 流量获取问题: "}},
      {"ERROR is case-sensitive", "1 2 error:x", true, 1, 2, std::nullopt, info("1", "2")},
      {"ERROR only counts as the third field", "1 2 OK ERROR:x", true, 1, 2, std::nullopt, info("1", "2")},
      {"non-number is 0", "abc 12 OK", true, 0, 12, std::nullopt, info("0", "12")},
      {"two fields are enough", "5 6", true, 5, 6, std::nullopt, info("5", "6")},
      {"extra fields ignored", "100 200 OK 999 more", true, 100, 200, std::nullopt, info("100", "200")},
      {"signs are not digits", "-5 +6 OK", true, 0, 0, std::nullopt, info("0", "0")},
      {"decimal point is not digits", "1.5 2 OK", true, 0, 2, std::nullopt, info("0", "2")},
      {"leading zeros", "000123 0042 OK", true, 123, 42, std::nullopt, info("123", "42")},
      {"long zero-padded value that fits", "00000000000000000000000000001 2 OK", true, 1, 2, std::nullopt,
       info("1", "2")},
      {"largest int64", "9223372036854775807 0 OK", true, kMax, 0, std::nullopt, info("9223372036854775807", "0")},
      {"runs of any white space", "\r\n  100\t\t200 \r\n OK\r\n", true, 100, 200, std::nullopt, info("100", "200")},
      {"no-break space separates", "100\u00a0200\u3000OK", true, 100, 200, std::nullopt, info("100", "200")},
      {"non-ASCII digits are not digits", "\u0661\u0662 7 OK", true, 0, 7, std::nullopt, info("0", "7")},
      {"binary noise with a number", "\x00\xff\xfe 12 OK"s, true, 0, 12, std::nullopt, info("0", "12")},
      {"NUL inside a field",
       "12\x00"
       "34 56 OK"s,
       true, 0, 56, std::nullopt, info("0", "56")},
      {"binary noise alone", "\x89PNG\r\n\x1a\n\xff", true, 0, 0, std::nullopt, info("0", "0")},
      {"one field", "100\n", false, 0, 0, std::nullopt, std::nullopt},
      {"only white space", " \n\t ", false, 0, 0, std::nullopt, std::nullopt},
      // A number that cannot be held fails the read instead of becoming 0.
      {"30 digits up", kThirtyDigits + " 5 OK", false, 0, 0, std::nullopt,
       LogLine{Level::kError,
               "节点 7 解析流量数据失败: 数值超出范围: " + kThirtyDigits + ", stdout='" + kThirtyDigits + " 5 OK'"}},
      {"one past int64 down", "1 9223372036854775808 OK", false, 0, 0, std::nullopt,
       LogLine{Level::kError,
               "节点 7 解析流量数据失败: 数值超出范围: 9223372036854775808, stdout='1 9223372036854775808 OK'"}},
      {"30 digits in an error line", kThirtyDigits + " 0 ERROR:x", false, 0, 0, std::nullopt,
       LogLine{Level::kError, "节点 7 解析流量数据失败: 数值超出范围: " + kThirtyDigits + ", stdout='" + kThirtyDigits +
                                  " 0 ERROR:x'"}},
  };
  for (const auto& c : cases) {
    const StatsReply r = parse_stats_reply(7, c.out, "warn", true);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.up, c.up) << c.name;
    EXPECT_EQ(r.down, c.down) << c.name;
    EXPECT_EQ(r.error_kind, c.error_kind) << c.name;
    // The debug line comes first, whatever the outcome. Comparing the complete list also catches
    // an additional line, which matters for cases such as "100\n" that fail with nothing logged
    // after the debug line.
    std::vector<LogLine> log = {{Level::kDebug, debug_line(c.out, "warn", true)}};
    if (c.after_debug) log.push_back(*c.after_debug);
    EXPECT_EQ(r.log, log) << c.name;
  }
}

// Empty output adds a warning carrying stderr. Output with some characters but too few fields,
// such as white space alone, fails without that warning in the table above.
TEST(StatsReply, EmptyOutputFailsWithAWarning) {
  const StatsReply r = parse_stats_reply(12, "", "Connection reset", false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.log, (std::vector<LogLine>{
                       {Level::kDebug, "节点 12 流量查询结果: success=false, stdout='', stderr='Connection reset'"},
                       {Level::kWarning, "节点 12 流量查询无输出, stderr='Connection reset'"}}));
}

// The remote exit status is logged but does not decide the read.
TEST(StatsReply, ExitStatusIsNotConsulted) {
  const StatsReply r = parse_stats_reply(7, "100 200 OK\n", "", false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.up, 100);
  EXPECT_EQ(r.log.front(), (LogLine{Level::kDebug, debug_line("100 200 OK\n", "", false)}));
}

// ---------------------------------------------------------------------------
// Carry-over across Xray restarts.

StatsReply read_of(std::int64_t up, std::int64_t down) { return {.ok = true, .up = up, .down = down}; }

// Each line holds a node id, its two counters and a status, then optional user fields of the form
// id:up:down. A line reading END closes the reply, with or without a newline after it. Lines for
// nodes that were not asked for, such as node 8 below, are ignored.
TEST(ServerStatsReply, EachNodeFromItsOwnLineOfACompleteRun) {
  using Users = std::map<std::int64_t, Counters>;
  struct Expect {
    bool ok;
    std::int64_t up, down;
    std::optional<std::string> error_kind;
    // Tells "read, and no users reported" (true with an empty map) from "users not read" (false),
    // as after an error line.
    bool users_read;
    Users users;
  };
  const Expect unread{false, 0, 0, std::nullopt, false, {}};
  struct Case {
    std::string name;
    std::string out;
    std::map<std::int64_t, Expect> expected;  // nodes 7 and 9
  };
  // In the odd user fields, 12:3 has too few parts, x is no number, the twenty nines do not fit,
  // -1 is not digits and 16:1:2:3 has too many parts. Only 15:5:6 remains, and the node's own
  // counters still count.
  const std::vector<Case> cases = {
      {"both nodes, users on one",
       "7 100 200 OK 12:300:400 13:0:5\n9 0 0 OK\nEND\n",
       {{7, {true, 100, 200, std::nullopt, true, Users{{12, {300, 400}}, {13, {0, 5}}}}},
        {9, {true, 0, 0, std::nullopt, true, {}}}}},
      {"an error line is a read of zeros without users",
       "7 0 0 ERROR:service_not_running\n9 5 6 OK\nEND\n",
       {{7, {true, 0, 0, "service_not_running", false, {}}}, {9, {true, 5, 6, std::nullopt, true, {}}}}},
      // Cut short: nothing counts, not even the lines that came.
      {"no END", "7 100 200 OK 12:300:400\n9 5 6 OK\n", {{7, unread}, {9, unread}}},
      {"empty", "", {{7, unread}, {9, unread}}},
      {"a node without its line", "7 1 2 OK\n8 3 4 OK\nEND\n",
       {{7, {true, 1, 2, std::nullopt, true, {}}}, {9, unread}}},
      {"the first line of a node counts", "7 1 2 OK\n7 3 4 OK\n9 1 1 OK\nEND",
       {{7, {true, 1, 2, std::nullopt, true, {}}}, {9, {true, 1, 1, std::nullopt, true, {}}}}},
      // User fields of another shape or too large are left out.
      {"odd user fields",
       "7 1 2 OK 12:3 x:1:2 13:99999999999999999999:1 14:-1:2 15:5:6 16:1:2:3\n9 1 1 OK\nEND\n",
       {{7, {true, 1, 2, std::nullopt, true, Users{{15, {5, 6}}}}}, {9, {true, 1, 1, std::nullopt, true, {}}}}},
      {"a node counter too large fails that node only",
       "7 99999999999999999999 2 OK 12:1:1\n9 1 1 OK\nEND\n",
       {{7, unread}, {9, {true, 1, 1, std::nullopt, true, {}}}}},
  };
  for (const Case& c : cases) {
    const auto readings = parse_server_stats_reply({7, 9}, c.out, "", true);
    // There is an entry for each node asked for, even when the output is empty, so a caller can
    // look up any of them and test ok.
    ASSERT_EQ(readings.size(), 2u) << c.name;
    for (const auto& [id, e] : c.expected) {
      const NodeReading& r = readings.at(id);
      const std::string where = c.name + ", node " + std::to_string(id);
      EXPECT_EQ(r.node.ok, e.ok) << where;
      EXPECT_EQ(r.node.up, e.up) << where;
      EXPECT_EQ(r.node.down, e.down) << where;
      EXPECT_EQ(r.node.error_kind, e.error_kind) << where;
      EXPECT_EQ(r.users_read, e.users_read) << where;
      EXPECT_EQ(r.users, e.users) << where;
      ASSERT_FALSE(r.node.log.empty()) << where;
      if (!e.ok) {
        // An unread node must leave at least a warning as its last log line. The cast relies on
        // the levels being numbered by rising severity.
        EXPECT_GE(static_cast<int>(r.node.log.back().level), static_cast<int>(Level::kWarning)) << where;
      }
    }
  }
}

// Each direction is handled by itself. A reading at or above its mark adds the difference: 650
// against 500 adds 150, giving 1150. A lower one means the counter restarted and adds the whole
// reading: 40 against 500 gives 1040. The reading then becomes the new mark, unless it is 0, which
// changes nothing. Failed reads and error replies leave everything as it was.
TEST(CarryOver, Table) {
  struct Case {
    std::string name;
    Accounting stored;
    StatsReply reply;
    Accounting expected;
  };
  const Accounting some = {.counters = {1000, 2000}, .marks = {500, 700}};
  // For the lowest int64 as a mark, a plain subtraction would overflow; counted as 0, the reading
  // kMax is added to 10 and the sum stops at the maximum.
  const std::vector<Case> cases = {
      {"first read with zero marks takes everything", {}, read_of(100, 200), {{100, 200}, {100, 200}}},
      {"growth since the last read is added", some, read_of(650, 760), {{1150, 2060}, {650, 760}}},
      {"unchanged counters add nothing", some, read_of(500, 700), some},
      {"restart seen in both directions", some, read_of(40, 60), {{1040, 2060}, {40, 60}}},
      {"restart seen in one direction", some, read_of(600, 60), {{1100, 2060}, {600, 60}}},
      {"error reply changes nothing", some, parse_stats_reply(1, "0 0 ERROR:service_not_running", "", true), some},
      {"error reply with numbers changes nothing", some, parse_stats_reply(1, "900 900 ERROR:x", "", true), some},
      {"failed read changes nothing", some, parse_stats_reply(1, "", "", false), some},
      {"overflowing reply changes nothing", some, parse_stats_reply(1, kThirtyDigits + " 1 OK", "", true), some},
      // The script prints 0 for a counter it could not read: the marks stay,
      // so that a later read still knows what was already counted.
      {"zero read keeps the marks", some, read_of(0, 0), some},
      {"garbage reads as zeros and keeps the marks", some, parse_stats_reply(1, "abc def OK", "", true), some},
      {"zero in one direction only", some, read_of(0, 900), {{1000, 2200}, {500, 900}}},
      {"zero read with zero marks", {}, read_of(0, 0), {}},
      {"sums hold at the maximum", {{kMax - 10, kMax}, {0, 0}}, read_of(100, 1), {{kMax, kMax}, {100, 1}}},
      {"growth from a large mark", {{0, 0}, {kMax - 1, 0}}, read_of(kMax, 0), {{1, 0}, {kMax, 0}}},
      {"negative marks count as 0",
       {{10, 10}, {-5, std::numeric_limits<std::int64_t>::min()}},
       read_of(7, kMax),
       {{17, kMax}, {7, kMax}}},
  };
  for (const auto& c : cases) EXPECT_EQ(carry_over(c.stored, c.reply), c.expected) << c.name;
}

// Reads over the lives of three Xray processes, one restart unseen and one
// failed read in between: the counters end at what the processes carried.
TEST(CarryOver, CountsEveryByteOnceOverRestarts) {
  struct Step {
    std::string reply;
    Counters after;
  };
  // After the empty read the marks are still 50/5, so 80 8 adds only 30/3. Then 20 is below 80 and
  // is added whole, 380 + 20 = 400, and the final 25 adds 5. Had the zeros replaced the marks, 80
  // would have been counted in full and 50 bytes of upload twice.
  const std::vector<Step> steps = {
      {"100 10 OK", {100, 10}},
      {"300 30 OK", {300, 30}},
      {"0 0 ERROR:service_not_running", {300, 30}},  // stopped: first process ends at 300/30
      {"50 5 OK", {350, 35}},                        // second process
      {"0 0 OK", {350, 35}},                         // a read that came back empty
      {"80 8 OK", {380, 38}},                        // second process ends at 80/8, restart unseen
      {"20 2 OK", {400, 40}},                        // third process
      {"", {400, 40}},                               // no connection
      {"25 2 OK", {405, 40}},
  };
  Accounting a;
  for (const auto& s : steps) {
    // The result goes back in as the stored state, because each step depends on the marks the
    // previous one left.
    a = carry_over(a, parse_stats_reply(3, s.reply, "", true));
    EXPECT_EQ(a.counters, s.after) << s.reply;
  }
  EXPECT_EQ(a.counters.total(), 445);
}

// The total stops at the maximum as well, so adding the two directions cannot wrap to a negative
// number that would pass under a limit.
TEST(CarryOver, TotalHoldsAtTheMaximum) {
  EXPECT_EQ((Counters{100, 200}.total()), 300);
  EXPECT_EQ((Counters{kMax, 1}.total()), kMax);
  EXPECT_EQ((Counters{kMax, kMax}.total()), kMax);
}

// ---------------------------------------------------------------------------
// Limits and expiry.

TEST(LimitFlag, AfterARead) {
  struct Case {
    std::string name;
    bool before;
    std::optional<std::int64_t> limit;
    std::int64_t total;
    bool after;
  };
  // With a positive limit the flag is set once the total reaches it and then stays set, even if
  // the total drops to 10. Without one, whether absent, 0 or negative, the result is false and an
  // earlier flag is cleared.
  const std::vector<Case> cases = {
      {"reaching the limit is enough", false, 1000, 1000, true},
      {"below the limit", false, 1000, 999, false},
      {"a smaller later total leaves it set", true, 1000, 10, true},
      {"far over the limit", false, 1000, kMax, true},
      {"no limit clears it", true, std::nullopt, 0, false},
      {"limit 0 is no limit", true, 0, 5000, false},
      {"negative limit is no limit", true, -1, 5000, false},
      {"no limit keeps it clear", false, std::nullopt, 5000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(exceeded_after_read(c.before, c.limit, c.total), c.after) << c.name;
}

// A fixed moment, so that the expiry cases can sit exactly on the boundary or one microsecond
// beside it.
const DateTime kNow = DateTime::from_fields({2026, 3, 10, 12, 0, 0, 0});

// Expiry and limit are judged independently, and both boundaries count as reached: an expiry equal
// to now has expired, and a total equal to the limit is over it. When both apply, one reason is
// given and the limit's wins.
TEST(LimitCheck, DecisionForOneNode) {
  struct Case {
    std::string name;
    std::optional<DateTime> expire_at;
    std::optional<std::int64_t> limit;
    std::int64_t total;
    bool expired;
    bool over_limit;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"neither", kNow.plus_days(1), 1000, 999, false, false, ""},
      {"no expiry, no limit", std::nullopt, std::nullopt, kMax, false, false, ""},
      {"expired", kNow.plus_seconds(-1), 1000, 10, true, false, "套餐已过期"},
      {"expiring this very moment", kNow, std::nullopt, 0, true, false, "套餐已过期"},
      {"a microsecond before expiry", DateTime::from_micros(kNow.micros() + 1), std::nullopt, 0, false, false, ""},
      {"limit reached", std::nullopt, 1000, 1000, false, true, "流量已超限"},
      {"over the limit", kNow.plus_days(30), 1000, 5000, false, true, "流量已超限"},
      {"both: the limit's reason", kNow.plus_days(-3), 1000, 1000, true, true, "流量已超限"},
      {"limit 0 is no limit", std::nullopt, 0, 5000, false, false, ""},
      {"negative limit is no limit", std::nullopt, -1, 5000, false, false, ""},
  };
  for (const auto& c : cases) {
    const LimitDecision d = check_limits(c.expire_at, kNow, c.limit, c.total);
    EXPECT_EQ(d.expired, c.expired) << c.name;
    EXPECT_EQ(d.over_limit, c.over_limit) << c.name;
    // Either condition alone is enough to stop the node. The separate expiry function must agree
    // with the combined decision in each case.
    EXPECT_EQ(d.stop(), c.expired || c.over_limit) << c.name;
    EXPECT_EQ(d.reason(), c.reason) << c.name;
    EXPECT_EQ(has_expired(c.expire_at, kNow), c.expired) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Calculations.

TEST(Calculations, DaysRemaining) {
  struct Case {
    std::optional<DateTime> expire_at;
    std::optional<std::int64_t> days;
  };
  // Counts whole spans of 24 hours, rounded down: 36 hours give 1, and one second short of a day
  // gives 0. A past expiry gives 0 and not a negative number, while no expiry gives no value, so
  // it cannot be mistaken for a last day.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {kNow.plus_seconds(36 * 3600), 1},
      {kNow.plus_seconds(24 * 3600 - 1), 0},
      {kNow.plus_seconds(24 * 3600), 1},
      {kNow.plus_days(30), 30},
      {DateTime::from_micros(kNow.micros() + 1), 0},
      {kNow, 0},
      {kNow.plus_days(-2), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calculate_days_remaining(c.expire_at, kNow), c.days)
        << (c.expire_at ? c.expire_at->to_db() : std::string("none"));
}

// The result is capped at 100, and a missing, zero or negative limit gives 0, which also avoids
// dividing by zero. With kMax against 1, multiplying by 100 in int64 would overflow.
TEST(Calculations, TrafficPercent) {
  EXPECT_EQ(calculate_traffic_percent(150, 100), 100.0);
  EXPECT_EQ(calculate_traffic_percent(50, 0), 0.0);
  EXPECT_EQ(calculate_traffic_percent(50, std::nullopt), 0.0);
  EXPECT_EQ(calculate_traffic_percent(50, -100), 0.0);
  EXPECT_EQ(calculate_traffic_percent(0, 100), 0.0);
  EXPECT_EQ(calculate_traffic_percent(100, 100), 100.0);
  EXPECT_EQ(calculate_traffic_percent(kMax, 1), 100.0);
  EXPECT_EQ(calculate_traffic_percent(1, 2), 50.0);
  // Not rounded to any number of decimals.
  const double third = calculate_traffic_percent(1, 3);
  EXPECT_DOUBLE_EQ(third, 100.0 / 3.0);
  EXPECT_NE(third, 33.33);
  EXPECT_GT(third, 33.3333333333);
}

TEST(Calculations, FormatBytes) {
  struct Case {
    std::int64_t bytes;
    std::string text;
  };
  // The unit is chosen before rounding, so 1048575 is still shown in KB although it rounds to
  // 1024.00. For the halves, 1152 / 1024 is exactly 1.125 and becomes 1.12, while 1408 / 1024 is
  // 1.375 and becomes 1.38. GB is the largest unit, hence 5120.00 GB, and a negative count stays
  // in plain bytes.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      // Exact halves of a hundredth: the stored double decides (to even).
      {1152, "1.12 KB"},
      {1408, "1.38 KB"},
      {1664, "1.62 KB"},
      {1920, "1.88 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {3355443, "3.20 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {5497558138880, "5120.00 GB"},
      {kMax, "8589934592.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace velmora::traffic_rules
