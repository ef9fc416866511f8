// What outside services say about an address: the relay server's summary
// (its public IP as api.ipify.org or ifconfig.me answered, between the
// ===INFO_START=== and ===INFO_END=== lines), and the JSON answers of the
// three IP information services (A: ip-api.com, B: ipinfo.io, C: ipapi.co)
// that the IP quality check and the region look-up read.
//
// The input: a first line with the HTTP status of A, B and C (e.g.
// "200 200 429"; a missing or unreadable one is 200), then the summary and
// the three bodies, separated by NUL bytes.
//
// None of it is trusted. The evaluation never throws; its score, risk and
// type are among the documented values; what it reports comes from the
// answers; an accepted answer reads the same from its own rendering; and
// the summary reads back from its own rendering.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxies/ip_quality.hpp"
#include "proxies/ip_scoring.hpp"
#include "remote/server_init_service.hpp"
#include "support/check.hpp"

using velmora::fuzz::shown;
namespace scoring = velmora::ip_scoring;
using Json = scoring::Json;

namespace {

std::vector<std::string_view> split_nul(std::string_view text, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.push_back(text);
  out.resize(parts);
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool trimmed(std::string_view s) { return s.empty() || (!blank(s.front()) && !blank(s.back())); }

void check_summary(std::string_view out) {
  const std::map<std::string, std::string> info = velmora::parse_server_info_output(out);
  if (!info.empty()) FUZZ_CHECK(out.find("===INFO_START===") != std::string_view::npos, shown(out));
  std::string again = "===INFO_START===\n";
  for (const auto& [key, value] : info) {
    FUZZ_CHECK(key.find_first_of(":\n") == std::string::npos && value.find('\n') == std::string::npos, shown(out));
    FUZZ_CHECK(trimmed(key) && trimmed(value), shown(key) + ": " + shown(value));
    FUZZ_CHECK(out.find(value) != std::string_view::npos && out.find(key) != std::string_view::npos);
    again += key + ":" + value + "\n";
  }
  again += "===INFO_END===\n";
  FUZZ_CHECK(velmora::parse_server_info_output(again) == info, shown(out) + " -> " + shown(again));
}

// A field the evaluation copied: the answer's text under one of `keys`.
bool from_answers(const std::string& value, const scoring::ServiceAnswers& answers,
                  std::initializer_list<std::pair<int, const char*>> keys) {
  if (value.empty()) return true;
  const std::optional<Json>* slots[] = {&answers.a, &answers.b, &answers.c};
  for (const auto& [slot, key] : keys) {
    const std::optional<Json>& answer = *slots[slot];
    if (!answer) continue;
    const auto it = answer->find(key);
    if (it != answer->end() && it->is_string() && it->get<std::string>() == value) return true;
  }
  return false;
}

void check_evaluation(const scoring::ServiceAnswers& answers, const std::string& input) {
  velmora::IPCheckResult r;
  try {
    r = scoring::evaluate(answers);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("evaluate threw ") + e.what() + " on " + input);
  }
  FUZZ_CHECK(r.tiktok_score >= 0 && r.tiktok_score <= 100);
  FUZZ_CHECK(r.tiktok_risk == "low" || r.tiktok_risk == "medium" || r.tiktok_risk == "high" ||
                 (answers.empty() && r.tiktok_risk == "unknown"),
             r.tiktok_risk);
  FUZZ_CHECK(!(r.is_datacenter && r.is_residential), input);
  if (answers.empty()) {
    FUZZ_CHECK(r.risk_reasons.size() == 1 && r.risk_reasons[0] == scoring::NO_DATA_REASON);
    return;
  }
  const bool failed = !r.risk_reasons.empty() && r.risk_reasons.back().starts_with("检测失败: ");
  if (!failed) {
    FUZZ_CHECK(r.ip_type == "datacenter" || r.ip_type == "residential" || r.ip_type == "proxy", r.ip_type);
    FUZZ_CHECK(r.tiktok_risk == (r.tiktok_score >= 70 ? "low" : r.tiktok_score >= 45 ? "medium" : "high"), input);
  }
  FUZZ_CHECK(from_answers(r.ip, answers, {{0, "query"}, {1, "ip"}, {2, "ip"}}), shown(r.ip));
  FUZZ_CHECK(from_answers(r.country, answers, {{0, "country"}, {1, "country"}, {2, "country_name"}}), shown(r.country));
  FUZZ_CHECK(from_answers(r.country_code, answers, {{0, "countryCode"}, {2, "country_code"}}));
  FUZZ_CHECK(from_answers(r.city, answers, {{0, "city"}, {1, "city"}, {2, "city"}}));
  FUZZ_CHECK(from_answers(r.isp, answers, {{0, "isp"}, {2, "org"}}));
  FUZZ_CHECK(from_answers(r.org, answers, {{0, "org"}, {1, "org"}}));
  FUZZ_CHECK(from_answers(r.as_name, answers, {{0, "as"}, {2, "asn"}}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  long status[3] = {200, 200, 200};
  const auto nl = input.find('\n');
  std::string_view head = input.substr(0, nl);
  input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
  for (long& s : status) {
    while (!head.empty() && head.front() == ' ') head.remove_prefix(1);
    long value = 0;
    const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), value);
    if (ec == std::errc{}) s = value;
    head.remove_prefix(static_cast<std::size_t>(end - head.data()));
  }
  const std::vector<std::string_view> parts = split_nul(input, 4);

  check_summary(parts[0]);

  scoring::ServiceAnswers answers;
  std::optional<Json>* slots[] = {&answers.a, &answers.b, &answers.c};
  for (int i = 0; i < 3; ++i) {
    const std::string_view body = parts[1 + i];
    *slots[i] = scoring::accept_answer(status[i], body, i == 0);
    const std::optional<Json>& answer = *slots[i];
    if (!answer) continue;
    FUZZ_CHECK(status[i] == 200 && answer->is_object() && !answer->empty(), shown(body));
    if (i == 0) FUZZ_CHECK(answer->contains("status") && answer->at("status") == "success", shown(body));
    // Rendered and read again, it is the same answer (compared as rendered:
    // a number too large for a double renders as null).
    const std::string rendered = answer->dump();
    const std::optional<Json> again = scoring::accept_answer(status[i], rendered, i == 0);
    FUZZ_CHECK(again && again->dump() == rendered, shown(body) + " -> " + shown(rendered));
  }

  // Service A's answer to the region look-up.
  const std::optional<std::string> region = velmora::ip_quality::region_of_answer(status[0], parts[1]);
  FUZZ_CHECK(region.has_value() == answers.a.has_value(), shown(parts[1]));
  if (region) {
    FUZZ_CHECK(trimmed(*region), shown(*region));
    const auto text_of = [&](const char* key) {
      const auto it = answers.a->find(key);
      return it != answers.a->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string both = text_of("country") + " " + text_of("city");
    FUZZ_CHECK(both.find(*region) != std::string::npos, shown(*region) + " from " + shown(both));
  }

  check_evaluation(answers, shown(std::string(input)));
  // Each service alone.
  for (int i = 0; i < 3; ++i) {
    scoring::ServiceAnswers alone;
    std::optional<Json>* alone_slots[] = {&alone.a, &alone.b, &alone.c};
    *alone_slots[i] = *slots[i];
    if (!alone.empty()) check_evaluation(alone, shown(std::string(parts[1 + i])));
  }
  return 0;
}
