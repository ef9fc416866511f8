// Merge, type and score of the IP quality evaluation, without the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxies/ip_scoring.hpp"

namespace velmora {
namespace {

using ip_scoring::Json;
using Reasons = std::vector<std::string>;

// --- Which answers count -----------------------------------------------------

struct AcceptCase {
  const char* name;
  long status;
  // Raw response text, passed on unparsed, so malformed JSON is a legal input here and has to come
  // back as "not accepted".
  std::string body;
  // Switches on the extra demand made of service A: its object must also carry "status" with the
  // text "success".
  bool service_a;
  bool accepted;
};

// An answer has to pass several gates: status 200, text that parses, an object at the top level,
// and at least one member in it. Service A must also report success in its own "status" field. The
// last case is the counterpart: the same field saying "fail" is ignored when the service_a
// argument is false.
TEST(IpAnswerAcceptance, OnlyNonEmptyObjectsWithStatus200Count) {
  const std::vector<AcceptCase> cases = {
      {"object", 200, R"({"ip":"1.2.3.4"})", false, true},
      {"empty object", 200, "{}", false, false},
      {"other status", 404, R"({"ip":"1.2.3.4"})", false, false},
      {"rate limited", 429, R"({"ip":"1.2.3.4"})", false, false},
      {"html", 200, "<html>blocked</html>", false, false},
      {"truncated", 200, R"({"ip":)", false, false},
      {"array", 200, R"([{"ip":"1.2.3.4"}])", false, false},
      {"string", 200, R"("1.2.3.4")", false, false},
      {"empty body", 200, "", false, false},
      {"A success", 200, R"({"status":"success","query":"1.2.3.4"})", true, true},
      {"A fail", 200, R"({"status":"fail","message":"reserved range"})", true, false},
      {"A without status", 200, R"({"query":"1.2.3.4"})", true, false},
      {"A status not text", 200, R"({"status":1,"query":"1.2.3.4"})", true, false},
      {"B needs no status", 200, R"({"status":"fail","ip":"1.2.3.4"})", false, true},
  };
  // Compares just whether an answer came back, not what was parsed from it. The case name is
  // streamed because a failed EXPECT does not end the loop.
  for (const auto& c : cases)
    EXPECT_EQ(ip_scoring::accept_answer(c.status, c.body, c.service_a).has_value(), c.accepted) << c.name;
}

// --- Merge -------------------------------------------------------------------

const Json kAnswerA = {{"status", "success"},   {"query", "203.0.113.7"},
                       {"country", "美国"},       {"countryCode", "US"},
                       {"region", "CA"},          {"regionName", "加利福尼亚州"},
                       {"city", "洛杉矶"},         {"isp", "Comcast Cable Communications, LLC"},
                       {"org", "Comcast IP Services"}, {"as", "AS7922 Comcast Cable Communications, LLC"},
                       {"mobile", false},          {"proxy", true},
                       {"hosting", false}};
// This answer keeps a two-letter code under "country", and the merge copies it as it stands, so
// the record's country can be "US" while its country_code is empty. "region" is present here but
// expected to stay out of the record.
const Json kAnswerB = {{"ip", "203.0.113.8"}, {"country", "US"}, {"city", "Los Angeles"},
                       {"region", "California"}, {"org", "AS7922 Comcast Cable Communications, LLC"}};
// Different keys carry the same facts here: "country_name" fills country, "asn" fills as_name, and
// "org" fills isp instead of org.
const Json kAnswerC = {{"ip", "203.0.113.9"},   {"country_name", "United States"}, {"country_code", "US"},
                       {"city", "Santa Monica"}, {"org", "COMCAST-7922"},          {"asn", "AS7922"}};

// Filled by position, eight texts and then two flags. Two swapped texts would still compile, so
// the order has to match the initialisers in the merge cases.
struct Merged {
  std::string ip, country, country_code, region, city, isp, org, as_name;
  bool is_proxy, is_datacenter;
};

// Checks the complete record, including the fields a case expects to stay empty, so a value copied
// into the wrong field shows up as well. The label names the case in each message.
void expect_merged(const IPCheckResult& r, const Merged& m, const std::string& label) {
  EXPECT_EQ(r.ip, m.ip) << label;
  EXPECT_EQ(r.country, m.country) << label;
  EXPECT_EQ(r.country_code, m.country_code) << label;
  EXPECT_EQ(r.region, m.region) << label;
  EXPECT_EQ(r.city, m.city) << label;
  EXPECT_EQ(r.isp, m.isp) << label;
  EXPECT_EQ(r.org, m.org) << label;
  EXPECT_EQ(r.as_name, m.as_name) << label;
  EXPECT_EQ(r.is_proxy, m.is_proxy) << label;
  EXPECT_EQ(r.is_datacenter, m.is_datacenter) << label;
  EXPECT_EQ(r.ip_type, "unknown") << label;  // the merge does not classify
}

struct MergeCase {
  const char* name;
  // One slot per service in the order A, B, C; `{}` marks a service that gave no answer.
  ip_scoring::ServiceAnswers answers;
  Merged expected;
};

// A text field belongs to the first service that has a value for it; null and absent keys leave it
// open for the next one. With A giving only the address, country and city come from B, while
// country_code, isp and as_name come from C.
TEST(IpMerge, OrderIsABCAndLaterServicesOnlyFillGaps) {
  // The datacenter flag follows another rule than the texts: it adds up over the services. With
  // "Example Org" from A and "Hetzner Online GmbH" from B, org stays "Example Org" but B's text
  // still raises the flag. A carrier name such as "Comcast" does not lower it again.
  const std::vector<MergeCase> cases = {
      {"A alone sets its ten fields",
       {kAnswerA, {}, {}},
       {"203.0.113.7", "美国", "US", "加利福尼亚州", "洛杉矶", "Comcast Cable Communications, LLC",
        "Comcast IP Services", "AS7922 Comcast Cable Communications, LLC", true, false}},
      {"A wins over B and C",
       {kAnswerA, kAnswerB, kAnswerC},
       {"203.0.113.7", "美国", "US", "加利福尼亚州", "洛杉矶", "Comcast Cable Communications, LLC",
        "Comcast IP Services", "AS7922 Comcast Cable Communications, LLC", true, false}},
      {"only B: no country code, B's country unchanged",
       {{}, kAnswerB, {}},
       {"203.0.113.8", "US", "", "", "Los Angeles", "", "AS7922 Comcast Cable Communications, LLC", "", false,
        false}},
      {"only C: its org becomes isp, org stays empty",
       {{}, {}, kAnswerC},
       {"203.0.113.9", "United States", "US", "", "Santa Monica", "COMCAST-7922", "", "AS7922", false, false}},
      {"B before C",
       {{}, kAnswerB, kAnswerC},
       {"203.0.113.8", "US", "US", "", "Los Angeles", "COMCAST-7922", "AS7922 Comcast Cable Communications, LLC",
        "AS7922", false, false}},
      {"A's missing fields are empty and false, then B and C fill them",
       {Json{{"status", "success"}, {"query", "198.51.100.1"}}, kAnswerB, kAnswerC},
       {"198.51.100.1", "US", "US", "", "Los Angeles", "COMCAST-7922", "AS7922 Comcast Cable Communications, LLC",
        "AS7922", false, false}},
      {"null counts as missing",
       {Json{{"status", "success"}, {"query", nullptr}, {"proxy", nullptr}}, Json{{"ip", nullptr}, {"org", nullptr}},
        Json{{"ip", "192.0.2.1"}}},
       {"192.0.2.1", "", "", "", "", "", "", "", false, false}},
      {"B's own org flags a datacenter even where A supplied org",
       {Json{{"status", "success"}, {"org", "Example Org"}}, Json{{"org", "Hetzner Online GmbH"}}, {}},
       {"", "", "", "", "", "", "Example Org", "", false, true}},
      {"C's own org flags a datacenter even where it was not copied",
       {Json{{"status", "success"}, {"isp", "Example ISP"}}, {}, Json{{"org", "OVH SAS"}}},
       {"", "", "", "", "", "Example ISP", "", "", false, true}},
      {"keyword rules never clear A's hosting flag",
       {Json{{"status", "success"}, {"hosting", true}}, Json{{"org", "Comcast"}}, Json{{"org", "Verizon"}}},
       {"", "", "", "", "", "Verizon", "Comcast", "", false, true}},
  };
  for (const auto& c : cases) {
    // A new record for each case is needed because later services fill just the gaps: a value left
    // from an earlier case could pass for one already supplied.
    IPCheckResult r;
    // Calls the merge on its own, not through evaluate(), so no type or score is worked out and an
    // exception would surface here.
    ip_scoring::merge_ip_data(r, c.answers);
    expect_merged(r, c.expected, c.name);
  }
}

// The merge writes straight into the caller's record and does not roll back. A number in "isp"
// leaves address and city filled, while isp and org stay empty although A has a usable text for
// org. The failed record of evaluate() relies on this to keep the address.
TEST(IpMerge, WrongTypeStopsTheMergeAndKeepsWhatWasFilled) {
  IPCheckResult r;
  // A copy, because kAnswerA is const and shared with other tests.
  Json a = kAnswerA;
  a["isp"] = 42;
  EXPECT_THROW(ip_scoring::merge_ip_data(r, {a, {}, {}}), std::runtime_error);
  EXPECT_EQ(r.ip, "203.0.113.7");
  EXPECT_EQ(r.city, "洛杉矶");
  EXPECT_EQ(r.isp, "");
  // org comes after isp in the merge, so it is never reached.
  EXPECT_EQ(r.org, "");
}

// --- Type and score ------------------------------------------------------------

struct ScoreCase {
  const char* name;
  std::string isp, org, as_name, country, country_code;
  bool is_proxy, is_datacenter;  // as the merge left them
  std::string ip_type;
  // Expected flags after typing. `datacenter` can differ from the `is_datacenter` input: the
  // DigitalOcean case goes in with false and comes out with true.
  bool datacenter, residential;
  // The final value, already limited to the range 0 to 100.
  std::int64_t score;
  std::string risk;
  // Expected in exactly this order: bonuses first, then the datacenter or proxy deductions, then
  // the restricted country, and the cloud provider last.
  Reasons reasons;
};

// Scores start at 100 and each reason states its change. Amazon in the US gives 100 + 5 - 40 - 15
// = 50. Limits apply to the final sum, not to each step: the Alibaba case runs 100 - 40 - 10 - 50
// - 15 = -15 and ends at 0, and the Chinese residential case reaches 100 + 10 + 10 - 50 = 70,
// which clamping after the bonuses would turn into 50.
TEST(IpTypeAndScore, RulesThresholdsAndReasonOrder) {
  // The first case puts this name into isp, org and as_name, yet expects the carrier bonus once:
  // 100 + 10 + 5 + 10 = 125, cut to 100.
  const std::string comcast = "Comcast Cable Communications, LLC";
  // The cases close in on the risk limits: 70 is low and 65 medium, 45 is medium and 40 high. They
  // also separate type from score. A proxy flag alone costs 15, a proxy with a residential keyword
  // stays residential and costs 5, and hosting plus proxy flags give the type "proxy" but the
  // datacenter deductions.
  const std::vector<ScoreCase> cases = {
      {"US cable customer (clamped from 125)", comcast, comcast, "AS7922 " + comcast, "美国", "US", false, false,
       "residential", false, true, 100, "low",
       {"✓ 住宅IP（+10分）", "✓ TikTok主要市场: 美国（+5分）", "✓ 知名运营商（+10分）"}},
      {"large cloud in the US", "Amazon.com, Inc.", "", "", "美国", "US", false, true, "datacenter", true, false, 50,
       "medium", {"✓ TikTok主要市场: 美国（+5分）", "数据中心/托管IP（-40分）", "云服务商: amazon（-15分）"}},
      {"cloud entry and carrier entry both hit", "DigitalOcean, LLC", "DigitalOcean, LLC", "DigitalOcean, LLC",
       "新加坡", "SG", false, false, "datacenter", true, false, 60, "medium",
       {"✓ TikTok主要市场: 新加坡（+5分）", "✓ 知名运营商（+10分）", "数据中心/托管IP（-40分）",
        "云服务商: digitalocean（-15分）"}},
      {"Chinese residential lands exactly on low", "Chinanet", "", "", "中国", "CN", false, false, "residential",
       false, true, 70, "low", {"✓ 住宅IP（+10分）", "✓ 知名运营商（+10分）", "TikTok受限地区: 中国（-50分）"}},
      {"Chinese cloud datacenter proxy (clamped from -15)", "Alibaba Cloud", "", "", "中国", "CN", true, true,
       "datacenter", true, false, 0, "high",
       {"数据中心/托管IP（-40分）", "数据中心代理（额外-10分）", "TikTok受限地区: 中国（-50分）",
        "云服务商: alibaba（-15分）"}},
      {"proxy flag without keywords", "Example Networks", "", "", "", "", true, false, "proxy", false, false, 85,
       "low", {"代理IP（-15分）"}},
      {"nothing known counts as residential", "Example Networks", "", "", "", "", false, false, "residential",
       false, true, 100, "low", {"✓ 住宅IP（+10分）"}},
      {"residential proxy", "Comcast Cable", "", "", "", "", true, false, "residential", false, true, 100, "low",
       {"✓ 住宅IP（+10分）", "✓ 知名运营商（+10分）", "住宅代理（轻微影响-5分，属正常）"}},
      {"hosting flag without keywords", "Example Networks", "", "", "", "", false, true, "datacenter", true, false,
       60, "medium", {"数据中心/托管IP（-40分）"}},
      {"hosting and proxy flags without keywords: type proxy, datacenter score", "Example Networks", "", "", "", "",
       true, true, "proxy", true, false, 50, "medium", {"数据中心/托管IP（-40分）", "数据中心代理（额外-10分）"}},
      {"datacenter keyword in as_name only", "", "", "AS24940 Hetzner Online GmbH", "德国", "DE", false, false,
       "datacenter", true, false, 65, "medium", {"✓ TikTok主要市场: 德国（+5分）", "数据中心/托管IP（-40分）"}},
      {"45 is still medium", "Google LLC", "", "", "", "", false, false, "datacenter", true, false, 45, "medium",
       {"数据中心/托管IP（-40分）", "云服务商: google（-15分）"}},
      {"40 is high", "Amazon.com, Inc.", "", "", "美国", "US", true, true, "datacenter", true, false, 40, "high",
       {"✓ TikTok主要市场: 美国（+5分）", "数据中心/托管IP（-40分）", "数据中心代理（额外-10分）",
        "云服务商: amazon（-15分）"}},
      {"empty country code matches no list", "Example Networks", "", "", "United States", "", false, false,
       "residential", false, true, 100, "low", {"✓ 住宅IP（+10分）"}},
      {"restricted country name is the service's text", "Example Networks", "", "", "Iran", "IR", false, false,
       "residential", false, true, 60, "medium", {"✓ 住宅IP（+10分）", "TikTok受限地区: Iran（-50分）"}},
      {"residential keyword and carrier together", "Vodafone Mobile", "", "", "", "", false, false,
       "residential", false, true, 100, "low", {"✓ 住宅IP（+10分）", "✓ 知名运营商（+10分）"}},
  };
  for (const auto& c : cases) {
    IPCheckResult r;
    r.isp = c.isp;
    r.org = c.org;
    r.as_name = c.as_name;
    r.country = c.country;
    r.country_code = c.country_code;
    r.is_proxy = c.is_proxy;
    // Set by hand to stand in for the merge, so a case can combine flags and names freely, such as
    // a hosting flag beside a name without keywords.
    r.is_datacenter = c.is_datacenter;
    // Typing has to come before scoring, since the deductions depend on its result: the Hetzner
    // case enters with no flag set and still loses 40 points.
    ip_scoring::evaluate_ip_type(r);
    ip_scoring::calculate_tiktok_score(r);
    EXPECT_EQ(r.ip_type, c.ip_type) << c.name;
    EXPECT_EQ(r.is_datacenter, c.datacenter) << c.name;
    EXPECT_EQ(r.is_residential, c.residential) << c.name;
    // Both flags together would earn the residential bonus and the datacenter deduction at once.
    // Both may be false, as for a plain proxy.
    EXPECT_FALSE(r.is_datacenter && r.is_residential) << c.name;
    // Neither step raises this flag, not even for the proxy cases.
    EXPECT_FALSE(r.is_vpn) << c.name;
    EXPECT_EQ(r.tiktok_score, c.score) << c.name;
    EXPECT_EQ(r.tiktok_risk, c.risk) << c.name;
    // Compares texts, number and order in one go, so an extra or repeated reason fails too.
    EXPECT_EQ(r.risk_reasons, c.reasons) << c.name;
  }
}

// --- The whole evaluation ---------------------------------------------------------

TEST(IpEvaluation, NoAnswerGivesTheUnknownRecordWithOneReason) {
  auto r = ip_scoring::evaluate({});
  EXPECT_EQ(r.ip, "");
  EXPECT_EQ(r.ip_type, "unknown");
  EXPECT_EQ(r.tiktok_score, 0);
  // "unknown" sets this record apart from the one for a failed evaluation, which also scores 0 but
  // carries the risk "high".
  EXPECT_EQ(r.tiktok_risk, "unknown");
  EXPECT_FALSE(r.is_residential);
  EXPECT_EQ(r.risk_reasons, Reasons{"无法获取IP信息（代理可能限制出口）"});
}

// Country rules go by country_code, which B does not supply. The "US" in country therefore earns
// no bonus, although the same text as a code would.
TEST(IpEvaluation, OnlyBAnsweringAppliesNoCountryRule) {
  auto r = ip_scoring::evaluate({{}, kAnswerB, {}});
  EXPECT_EQ(r.ip, "203.0.113.8");
  EXPECT_EQ(r.country, "US");
  EXPECT_EQ(r.country_code, "");
  EXPECT_EQ(r.ip_type, "residential");
  EXPECT_EQ(r.tiktok_score, 100);
  // The score cannot show the missing country bonus, since 120 and 125 are both cut to 100; the
  // list of reasons can. The extra parentheses keep the comma inside the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(r.risk_reasons, (Reasons{"✓ 住宅IP（+10分）", "✓ 知名运营商（+10分）"}));
}

struct BrokenCase {
  const char* name;
  ip_scoring::ServiceAnswers answers;
  std::string ip;  // what was filled before the error
};

// evaluate() turns the exception of the merge into a record instead of letting it escape. What had
// been filled stays, so the address survives unless it was itself the broken value, as in the case
// of B's "ip".
TEST(IpEvaluation, ValueOfUnexpectedTypeGivesTheFailedRecord) {
  Json a_number_city = kAnswerA;
  a_number_city["city"] = 7;
  // Text is not converted to a flag: "yes" counts as an error, not as true.
  Json a_text_flag = kAnswerA;
  a_text_flag["hosting"] = "yes";
  // Services other than A are checked the same way. A wrong type in the first field read leaves
  // the address empty; one further on keeps it.
  const std::vector<BrokenCase> cases = {
      {"number for A's city", {a_number_city, {}, {}}, "203.0.113.7"},
      {"text for A's flag", {a_text_flag, {}, {}}, "203.0.113.7"},
      {"object for B's ip", {{}, Json{{"ip", {{"v4", "1.2.3.4"}}}}, {}}, ""},
      {"number for B's org", {{}, Json{{"ip", "192.0.2.4"}, {"org", 3}}, {}}, "192.0.2.4"},
      {"array for C's asn", {{}, {}, Json{{"ip", "192.0.2.5"}, {"asn", {1, 2}}}}, "192.0.2.5"},
  };
  for (const auto& c : cases) {
    auto r = ip_scoring::evaluate(c.answers);
    EXPECT_EQ(r.ip, c.ip) << c.name;
    EXPECT_EQ(r.tiktok_risk, "high") << c.name;
    EXPECT_EQ(r.tiktok_score, 0) << c.name;
    EXPECT_EQ(r.ip_type, "unknown") << c.name;
    // ASSERT instead of EXPECT, because the next lines index element 0 and must not run on an
    // empty list.
    ASSERT_EQ(r.risk_reasons.size(), 1u) << c.name;
    // rfind with start position 0 can match just at the beginning, which makes it a prefix test.
    // The detail after the prefix is left open.
    EXPECT_EQ(r.risk_reasons[0].rfind("检测失败: ", 0), 0u) << c.name << ": " << r.risk_reasons[0];
    // Some detail has to follow the prefix; its wording is not fixed.
    EXPECT_GT(r.risk_reasons[0].size(), std::string("检测失败: ").size()) << c.name;
  }
}

// An entry left out of a fixed-size list would be an empty text that every
// name contains; an upper-case keyword would never match lower-cased text.
template <class List>
void expect_filled(const List& list, bool upper, const char* name) {
  for (auto entry : list) {
    EXPECT_FALSE(entry.empty()) << name;
    // `upper` picks which letters are forbidden. The ranges cover ASCII letters alone, so digits,
    // spaces and punctuation pass in either mode.
    for (char ch : entry) EXPECT_FALSE(upper ? (ch >= 'a' && ch <= 'z') : (ch >= 'A' && ch <= 'Z')) << name << ": " << entry;
  }
}

// Any new list needs a line here with its case: names are matched in lower case, country codes in
// upper case.
TEST(IpEvaluation, ListsHaveNoEmptyEntriesAndTheRightCase) {
  expect_filled(ip_scoring::DATACENTER_KEYWORDS, false, "datacenter");
  expect_filled(ip_scoring::RESIDENTIAL_KEYWORDS, false, "residential");
  expect_filled(ip_scoring::CLOUD_PROVIDERS, false, "cloud");
  expect_filled(ip_scoring::RESIDENTIAL_ISPS, false, "carriers");
  // In the country lists an empty entry could match the empty code of a record that B alone
  // filled.
  expect_filled(ip_scoring::PREMIUM_COUNTRIES, true, "premium");
  expect_filled(ip_scoring::RESTRICTED_COUNTRIES, true, "restricted");
}

}  // namespace
}  // namespace velmora
