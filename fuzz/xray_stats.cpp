// What the statistics script prints on a relay server (traffic_scripts.hpp):
// per node "<id> <up> <down> OK <user>:<up>:<down>..." or
// "<id> 0 0 ERROR:<kind>", closed by "END"; the node's part read on its own
// as "<up> <down> OK". The server's output is not
// trusted. Whatever it prints, the readings are counts of bytes (never
// negative), a reading renders back to what it was read from, and on plain
// ASCII output the node's reading is what splitting at white space gives.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/check.hpp"
#include "traffic/traffic_rules.hpp"

using velmora::fuzz::shown;
namespace rules = velmora::traffic_rules;

namespace {

constexpr std::int64_t kNode = 7;

bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Python's white space among ASCII characters.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

std::vector<std::string_view> ascii_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// A field's count: 0 unless all digits; nothing when too large.
std::optional<std::int64_t> count_of(std::string_view field) {
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

bool inside(std::string_view text, const std::string& piece) { return text.find(piece) != std::string_view::npos; }

void check_node_reply(std::string_view out) {
  const rules::StatsReply reply = rules::parse_stats_reply(kNode, out, "stderr text", true);
  FUZZ_CHECK(!reply.log.empty() && reply.log.front().level == velmora::logging::Level::kDebug);
  FUZZ_CHECK(!reply.error_kind || reply.ok);
  if (out.empty()) FUZZ_CHECK(!reply.ok);
  if (!reply.ok) {
    FUZZ_CHECK(reply.up == 0 && reply.down == 0);
  } else {
    FUZZ_CHECK(reply.up >= 0 && reply.down >= 0, shown(out));
    // A nonzero count is the digits of a field (leading zeros aside).
    if (reply.up > 0) FUZZ_CHECK(inside(out, std::to_string(reply.up)), shown(out));
    if (reply.down > 0) FUZZ_CHECK(inside(out, std::to_string(reply.down)), shown(out));
    // The reading, printed the way the script prints it, reads the same.
    const std::string again = std::to_string(reply.up) + " " + std::to_string(reply.down) + " " +
                              (reply.error_kind ? "ERROR:" + *reply.error_kind : std::string("OK")) + "\n";
    const rules::StatsReply second = rules::parse_stats_reply(kNode, again, "", true);
    FUZZ_CHECK(second.ok && second.up == reply.up && second.down == reply.down &&
                   second.error_kind == reply.error_kind,
               shown(out) + " -> " + shown(again));

    // What the counters become from nothing: the reading, unless it is an error line.
    const rules::Accounting after = rules::carry_over({}, reply);
    const rules::Counters expected = reply.error_kind ? rules::Counters{} : rules::Counters{reply.up, reply.down};
    FUZZ_CHECK(after.counters == expected && after.marks == expected, shown(out));
  }

  if (!ascii(out)) return;
  const std::vector<std::string_view> fields = ascii_fields(out);
  if (fields.size() < 2) {
    FUZZ_CHECK(!reply.ok, shown(out));
    return;
  }
  const auto up = count_of(fields[0]);
  const auto down = count_of(fields[1]);
  FUZZ_CHECK(reply.ok == (up && down), shown(out));
  if (!reply.ok) return;
  FUZZ_CHECK(reply.up == *up && reply.down == *down, shown(out));
  const bool error_line = fields.size() >= 3 && fields[2].starts_with("ERROR:");
  FUZZ_CHECK(reply.error_kind.has_value() == error_line, shown(out));
  if (error_line) FUZZ_CHECK(*reply.error_kind == fields[2].substr(6), shown(out));
}

// The server's reply for nodes 7 and 9: whatever it says, a node either has
// no reading or its reading prints back to one that reads the same (a line
// read without "OK" and without an error, such as "7 0 0!x", prints with a
// third field that is neither).
void check_server_reply(std::string_view out) {
  const std::vector<std::int64_t> ids{kNode, 9};
  const auto readings = rules::parse_server_stats_reply(ids, out, "", true);
  FUZZ_CHECK(readings.size() == 2, shown(out));
  std::string again;
  for (const auto& [id, r] : readings) {
    FUZZ_CHECK(!r.node.log.empty(), shown(out));
    FUZZ_CHECK(!r.users_read || (r.node.ok && !r.node.error_kind), shown(out));
    if (!r.users_read) FUZZ_CHECK(r.users.empty(), shown(out));
    if (!r.node.ok) continue;
    again += std::to_string(id) + " " + std::to_string(r.node.up) + " " + std::to_string(r.node.down) + " " +
             (r.node.error_kind ? "ERROR:" + *r.node.error_kind : std::string(r.users_read ? "OK" : "-"));
    for (const auto& [user, counters] : r.users) {
      FUZZ_CHECK(user >= 0 && counters.up >= 0 && counters.down >= 0, shown(out));
      FUZZ_CHECK(inside(out, std::to_string(user)), shown(out));
      again += " " + std::to_string(user) + ":" + std::to_string(counters.up) + ":" + std::to_string(counters.down);
    }
    again += "\n";
  }
  again += "END\n";
  const auto second = rules::parse_server_stats_reply(ids, again, "", true);
  for (const auto& [id, r] : readings) {
    const rules::NodeReading& s = second.at(id);
    if (!r.node.ok) continue;
    FUZZ_CHECK(s.node.ok && s.node.up == r.node.up && s.node.down == r.node.down && s.users == r.users &&
                   s.users_read == r.users_read,
               shown(out) + " -> " + shown(again));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  check_node_reply(out);
  check_server_reply(out);
  return 0;
}
