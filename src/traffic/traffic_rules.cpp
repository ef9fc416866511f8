/*
 * Turns the statistics script's text into counters, adds them to stored totals and judges those
 * against limits and expiry. parse_server_stats_reply() picks each node's line and passes the rest
 * of it to parse_stats_reply(), whose StatsReply goes to carry_over(); the resulting
 * Counters::total() is what exceeded_after_read() and check_limits() expect. No state is kept
 * between calls: the caller holds the Accounting and hands it in again at the next read.
 */
#include "traffic/traffic_rules.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/utf8.hpp"

namespace velmora::traffic_rules {
namespace {

using logging::Level;

constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Tested before adding, since signed overflow is undefined. With a = max - 5 and b = 10, a is
  // above max - 10 and the result is max.
  if (b > 0 && a > kMaxBytes - b) return kMaxBytes;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// Fields between runs of white space. Bytes that do not decode are
// ordinary characters of a field.
std::vector<std::string_view> split_fields(std::string_view text) {
  // The fields are views into `text`, which has to outlive them.
  std::vector<std::string_view> fields;
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  // Start of the field being read, or null while between fields.
  const unsigned char* field = nullptr;
  for (const unsigned char* p = begin; p < end;) {
    const std::size_t n = utf8::sequence_length(p, end);
    const bool space = n > 0 && utf8::is_space(utf8::decode(p, n));
    if (space && field) {
      fields.emplace_back(reinterpret_cast<const char*>(field), static_cast<std::size_t>(p - field));
      field = nullptr;
    } else if (!space && !field) {
      field = p;
    }
    // A byte that does not decode has length 0; stepping by one keeps the loop moving.
    p += n > 0 ? n : 1;
  }
  if (field) fields.emplace_back(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
  return fields;
}

bool all_digits(std::string_view field) {
  // An empty field is not a number, which is how user_field() comes to reject "7::200".
  if (field.empty()) return false;
  for (char c : field)
    if (c < '0' || c > '9') return false;
  return true;
}

// The field's value; 0 when it is not a number; nothing when it is one too
// large to hold.
std::optional<std::int64_t> counter_value(std::string_view field) {
  if (!all_digits(field)) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // With digits only, overflow is the one failure left: 9223372036854775807 is read, one more is
  // not.
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::string node_prefix(std::int64_t node_id) { return "节点 " + std::to_string(node_id) + " "; }

// With counter 1000 and mark 300, a raw 450 gives counter 1150 and mark 450. A raw 200 after that
// is below the mark and is added whole: counter 1350, mark 200. A raw 0 then leaves both alone.
void carry_direction(std::int64_t raw, std::int64_t& counter, std::int64_t& mark) {
  const std::int64_t last = mark > 0 ? mark : 0;
  if (raw >= last) {
    counter = saturating_add(counter, raw - last);
    mark = raw;
  } else if (raw > 0) {
    counter = saturating_add(counter, raw);
    mark = raw;
  }
}

std::string fixed_two(double value, std::string_view unit) {
  // Ample room: the largest int64 in GB prints as 8589934592.00.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::string(buf) + " " + std::string(unit);
}

}  // namespace

StatsReply parse_stats_reply(std::int64_t node_id, std::string_view out, std::string_view err, bool success) {
  StatsReply reply;
  const std::string node = node_prefix(node_id);
  reply.log.push_back({Level::kDebug, node + "流量查询结果: success=" + (success ? "true" : "false") + ", stdout='" +
                                          std::string(out) + "', stderr='" + std::string(err) + "'"});
  if (out.empty()) {
    reply.log.push_back({Level::kWarning, node + "流量查询无输出, stderr='" + std::string(err) + "'"});
    return reply;
  }
  const std::vector<std::string_view> fields = split_fields(out);
  // Output with fewer than two fields leaves the reply not ok, with the debug line as its only
  // trace.
  if (fields.size() < 2) return reply;

  const std::optional<std::int64_t> up = counter_value(fields[0]);
  const std::optional<std::int64_t> down = counter_value(fields[1]);
  if (!up || !down) {
    // When both are too large, the first is the one named.
    const std::string_view too_large = up ? fields[1] : fields[0];
    reply.log.push_back({Level::kError, node + "解析流量数据失败: 数值超出范围: " + std::string(too_large) +
                                            ", stdout='" + std::string(out) + "'"});
    return reply;
  }

  constexpr std::string_view kErrorMark = "ERROR:";
  if (fields.size() >= 3 && fields[2].starts_with(kErrorMark)) {
    // Set even when nothing follows the mark: carry_over() tests for its presence, not its text.
    reply.error_kind = std::string(fields[2].substr(kErrorMark.size()));
    reply.log.push_back({Level::kWarning, node + "流量获取问题: " + *reply.error_kind});
  } else {
    reply.log.push_back({Level::kInfo, node + "流量: 上传=" + std::to_string(*up) + ", 下载=" + std::to_string(*down)});
  }
  reply.ok = true;
  reply.up = *up;
  reply.down = *down;
  return reply;
}

namespace {

// The lines of `text`, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A final line end adds no empty line, but empty lines in between are kept: "a\n\nb" gives
  // three.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Unlike counter_value(), text that is not a number gives nothing, so noise cannot pass for id 0
// or a count of 0.
std::optional<std::int64_t> id_value(std::string_view field) {
  if (!all_digits(field)) return std::nullopt;
  return counter_value(field);
}

// "<id>:<up>:<down>", each of digits that fit.
std::optional<std::pair<std::int64_t, Counters>> user_field(std::string_view field) {
  const std::size_t a = field.find(':');
  const std::size_t b = a == std::string_view::npos ? a : field.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> id = id_value(field.substr(0, a));
  const std::optional<std::int64_t> up = id_value(field.substr(a + 1, b - a - 1));
  // The third part runs to the end of the field, so a further colon spoils it: "7:100:200" is user
  // 7 with 100 up and 200 down, "7:1:2:3" is nothing.
  const std::optional<std::int64_t> down = id_value(field.substr(b + 1));
  if (!id || !up || !down) return std::nullopt;
  return std::pair{*id, Counters{*up, *down}};
}

void read_node_line(std::int64_t node_id, std::string_view rest, std::string_view err, bool success,
                    NodeReading& reading) {
  // Replaces the whole node reply, log included, so it has to precede the log line added below.
  reading.node = parse_stats_reply(node_id, rest, err, success);
  const std::vector<std::string_view> fields = split_fields(rest);
  if (!reading.node.ok || fields.size() < 3 || fields[2] != "OK") return;
  // Set even if no user follows, which tells "no user has traffic" from "users were not read".
  reading.users_read = true;
  // Users start at the fourth field. insert() keeps the first entry of an id listed twice.
  for (std::size_t i = 3; i < fields.size(); ++i)
    if (const auto user = user_field(fields[i])) reading.users.insert(*user);
  reading.node.log.push_back({Level::kInfo, node_prefix(node_id) + "订阅用户流量: 读取 " +
                                                std::to_string(reading.users.size()) + " 个"});
}

}  // namespace

std::map<std::int64_t, NodeReading> parse_server_stats_reply(const std::vector<std::int64_t>& node_ids,
                                                             std::string_view out, std::string_view err,
                                                             bool success) {
  std::map<std::int64_t, NodeReading> readings;
  // Gives every requested node an entry, not ok until its line is read.
  for (std::int64_t id : node_ids) readings[id];
  const std::vector<std::string_view> lines = lines_of(out);
  std::string_view last;
  for (std::string_view line : lines)
    if (const std::vector<std::string_view> f = split_fields(line); !f.empty()) last = f.front();
  // Without the end mark nothing is used, because a cut number still looks valid: 123456 cut to
  // 1234 would fall below its mark and be added as if Xray had restarted.
  const bool complete = last == "END";
  std::map<std::int64_t, bool> seen;
  if (complete) {
    for (std::string_view line : lines) {
      const std::vector<std::string_view> f = split_fields(line);
      if (f.empty()) continue;
      const std::optional<std::int64_t> id = id_value(f.front());
      // Skips noise, nodes not asked for and second lines of a node.
      if (!id || !readings.count(*id) || seen[*id]) continue;
      seen[*id] = true;
      // The first field points into `line`, so the difference also covers leading white space. For
      // "5 100 200 OK" it is 1, and " 100 200 OK" is passed on.
      const std::size_t rest = static_cast<std::size_t>(f.front().data() + f.front().size() - line.data());
      read_node_line(*id, line.substr(rest), err, success, readings[*id]);
    }
  }
  for (auto& [id, reading] : readings) {
    if (seen[id]) continue;
    const std::string why = complete ? "流量查询无输出" : "流量查询未完成";
    reading.node.log.push_back({Level::kWarning, node_prefix(id) + why + ", stderr='" + std::string(err) + "'"});
  }
  return readings;
}

std::int64_t Counters::total() const { return saturating_add(up, down); }

Accounting carry_over(const Accounting& stored, const StatsReply& reply) {
  // `ok` alone is not enough, since an "ERROR:" line sets it too.
  if (!reply.ok || reply.error_kind) return stored;
  // Counters and marks belong together: saving one without the other makes the next read add too
  // much or too little.
  Accounting next = stored;
  carry_direction(reply.up, next.counters.up, next.marks.up);
  carry_direction(reply.down, next.counters.down, next.marks.down);
  return next;
}

bool exceeded_after_read(bool exceeded, std::optional<std::int64_t> limit, std::int64_t total) {
  if (!limit || *limit <= 0) return false;
  // Reaching the limit exactly counts. With limit 100, a total of 100 sets the flag, and a flag
  // already set survives a total of 40.
  return exceeded || total >= *limit;
}

bool has_expired(const std::optional<DateTime>& expire_at, DateTime now) { return expire_at && now >= *expire_at; }

std::string_view LimitDecision::reason() const {
  if (over_limit) return kOverLimitReason;
  if (expired) return kExpiredReason;
  return {};
}

LimitDecision check_limits(const std::optional<DateTime>& expire_at, DateTime now, std::optional<std::int64_t> limit,
                           std::int64_t total) {
  // Both conditions are judged on their own, so both can be true. The node's earlier flags play no
  // part.
  return {.expired = has_expired(expire_at, now), .over_limit = limit && *limit > 0 && total >= *limit};
}

std::optional<std::int64_t> calculate_days_remaining(const std::optional<DateTime>& expire_at, DateTime now) {
  if (!expire_at) return std::nullopt;
  // Past this point the difference is positive, so the division rounds down: 36 hours left give 1.
  if (now >= *expire_at) return 0;
  return (expire_at->micros() - now.micros()) / kMicrosPerDay;
}

double calculate_traffic_percent(std::int64_t used, std::optional<std::int64_t> limit) {
  if (!limit || *limit <= 0) return 0.0;
  // Converted before dividing, as integer division would give 0 for anything below the limit: 50
  // of 200 is 25.0.
  const double percent = static_cast<double>(used) / static_cast<double>(*limit) * 100.0;
  return percent > 100.0 ? 100.0 : percent;
}

std::string format_bytes(std::int64_t bytes) {
  // Negative counts also end here, as plain bytes.
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  const auto value = static_cast<double>(bytes);
  // The unit is chosen before rounding, so 1048575 bytes read "1024.00 KB".
  if (bytes < kMiB) return fixed_two(value / static_cast<double>(kKiB), "KB");
  if (bytes < kGiB) return fixed_two(value / static_cast<double>(kMiB), "MB");
  // The largest unit has no upper bound: 2048 times kGiB reads "2048.00 GB".
  return fixed_two(value / static_cast<double>(kGiB), "GB");
}

}  // namespace velmora::traffic_rules
