/*
 * Turns the replies of three IP information services into one record with an IP type, a score from
 * 0 to 100, a risk level and the reasons for it. accept_answer() screens each reply; evaluate()
 * then merges, classifies and scores, in that order, because each step reads what the one before
 * it wrote. Service A's values take precedence and B and C fill gaps, yet any of the three can
 * mark the address as a data centre. Keywords are searched in lower-cased text, so one listed with
 * a capital letter would never match.
 */
#include "proxies/ip_scoring.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::ip_scoring {
namespace {

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 names pass through intact.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

// Returns the first match in list order, not in text order, and matches inside words too. The
// result is a view into the list, not into the text.
template <std::size_t N>
std::optional<std::string_view> first_in(const std::array<std::string_view, N>& keywords, const std::string& text) {
  for (std::string_view k : keywords)
    if (text.find(k) != std::string::npos) return k;
  return std::nullopt;
}

// Exact and case-sensitive, unlike first_in(): "us" does not match "US".
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A text field of a service answer; missing and null read as empty. Any
// other type is an error that ends the evaluation.
std::string text(const Json& obj, const char* service, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    throw std::runtime_error(std::string("服务") + service + "的字段" + key + "不是文本（" + it->type_name() + "）");
  return it->get<std::string>();
}

bool flag(const Json& obj, const char* service, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean())
    throw std::runtime_error(std::string("服务") + service + "的字段" + key + "不是布尔值（" + it->type_name() + "）");
  return it->get<bool>();
}

// The field is read only when needed, so a wrong type in B or C goes unnoticed where an earlier
// service already gave a value.
void fill_if_empty(std::string& field, const Json& obj, const char* service, const char* key) {
  if (field.empty()) field = text(obj, service, key);
}

// The blanks keep the end of one field and the start of the next from running together into a
// keyword.
std::string type_text(const IPCheckResult& r) { return lower(r.isp + " " + r.org + " " + r.as_name); }

}  // namespace

std::optional<Json> accept_answer(long http_status, std::string_view body, bool is_service_a) {
  if (http_status != 200) return std::nullopt;
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.empty()) return std::nullopt;
  if (is_service_a) {
    // Service A reports a failed look-up inside a 200 reply, so the HTTP status alone is not
    // enough.
    auto it = j.find("status");
    if (it == j.end() || *it != "success") return std::nullopt;
  }
  return j;
}

void merge_ip_data(IPCheckResult& r, const ServiceAnswers& answers) {
  if (answers.a) {
    const Json& a = *answers.a;
    r.ip = text(a, "A", "query");
    r.country = text(a, "A", "country");
    r.country_code = text(a, "A", "countryCode");
    r.region = text(a, "A", "regionName");
    r.city = text(a, "A", "city");
    r.isp = text(a, "A", "isp");
    r.org = text(a, "A", "org");
    r.as_name = text(a, "A", "as");
    r.is_proxy = flag(a, "A", "proxy");
    r.is_datacenter = flag(a, "A", "hosting");
  }
  if (answers.b) {
    const Json& b = *answers.b;
    fill_if_empty(r.ip, b, "B", "ip");
    fill_if_empty(r.country, b, "B", "country");
    fill_if_empty(r.city, b, "B", "city");
    fill_if_empty(r.org, b, "B", "org");
    // B's own org counts even where A already supplied the record's org.
    if (first_in(DATACENTER_KEYWORDS, lower(text(b, "B", "org")))) r.is_datacenter = true;
  }
  if (answers.c) {
    const Json& c = *answers.c;
    fill_if_empty(r.ip, c, "C", "ip");
    fill_if_empty(r.country, c, "C", "country_name");
    fill_if_empty(r.country_code, c, "C", "country_code");
    fill_if_empty(r.city, c, "C", "city");
    // C's "org" fills the provider, not the record's organisation. It is read again below, since
    // its data centre check applies even when the provider was already known.
    fill_if_empty(r.isp, c, "C", "org");
    fill_if_empty(r.as_name, c, "C", "asn");
    std::string org = text(c, "C", "org");
    if (!org.empty() && first_in(DATACENTER_KEYWORDS, lower(org))) r.is_datacenter = true;
  }
}

void evaluate_ip_type(IPCheckResult& r) {
  const std::string t = type_text(r);
  if (first_in(DATACENTER_KEYWORDS, t)) {
    r.is_datacenter = true;
    r.ip_type = "datacenter";
  }
  if (!r.is_datacenter && first_in(RESIDENTIAL_KEYWORDS, t)) {
    r.is_residential = true;
    r.ip_type = "residential";
  }
  // Reached with "unknown" when no keyword decided. If A flags both hosting and proxy, the type
  // becomes "proxy" while is_datacenter stays set, so the score still treats it as a data centre.
  // With no sign either way the address counts as residential.
  if (r.ip_type == "unknown") {
    if (r.is_proxy) {
      r.ip_type = "proxy";
    } else if (r.is_datacenter) {
      r.ip_type = "datacenter";
    } else {
      r.ip_type = "residential";
      r.is_residential = true;
    }
  }
}

void calculate_tiktok_score(IPCheckResult& r) {
  std::int64_t score = 100;
  std::vector<std::string> positive, negative;

  // The first matching branch wins, so the proxy deduction depends on the type: 10 for a data
  // centre, 5 for residential, 15 otherwise. A data centre proxy thus stands at 100 - 40 - 10 =
  // 50.
  if (r.is_datacenter) {
    score -= 40;
    negative.emplace_back("数据中心/托管IP（-40分）");
    if (r.is_proxy) {
      score -= 10;
      negative.emplace_back("数据中心代理（额外-10分）");
    }
  } else if (r.is_residential) {
    score += 10;
    positive.emplace_back("住宅IP（+10分）");
    if (r.is_proxy) {
      score -= 5;
      negative.emplace_back("住宅代理（轻微影响-5分，属正常）");
    }
  } else if (r.is_proxy) {
    score -= 15;
    negative.emplace_back("代理IP（-15分）");
  }

  if (contains(RESTRICTED_COUNTRIES, r.country_code)) {
    score -= 50;
    negative.push_back("TikTok受限地区: " + r.country + "（-50分）");
  } else if (contains(PREMIUM_COUNTRIES, r.country_code)) {
    score += 5;
    positive.push_back("TikTok主要市场: " + r.country + "（+5分）");
  }

  const std::string t = type_text(r);
  if (auto cloud = first_in(CLOUD_PROVIDERS, t)) {
    score -= 15;
    negative.push_back("云服务商: " + std::string(*cloud) + "（-15分）");
  }
  if (first_in(RESIDENTIAL_ISPS, t)) {
    score += 10;
    positive.emplace_back("知名运营商（+10分）");
  }

  // Clamped only at the end, so bonuses can absorb deductions: a residential proxy has 100 + 10 -
  // 5 = 105 and still scores 100. The data centre proxy at 50 is "medium"; a cloud provider match
  // takes it to 35, "high".
  score = std::clamp<std::int64_t>(score, 0, 100);
  r.tiktok_score = score;
  r.tiktok_risk = score >= 70 ? "low" : score >= 45 ? "medium" : "high";
  // Cleared so that scoring a record again does not repeat its reasons.
  r.risk_reasons.clear();
  for (const auto& p : positive) r.risk_reasons.push_back("✓ " + p);
  for (const auto& n : negative) r.risk_reasons.push_back(n);
}

IPCheckResult evaluate(const ServiceAnswers& answers) {
  IPCheckResult r;
  // No data must not go further: evaluate_ip_type() settles on residential when nothing speaks
  // against it, which would reward a failed look-up.
  if (answers.empty()) {
    r.risk_reasons.emplace_back(NO_DATA_REASON);
    return r;
  }
  try {
    merge_ip_data(r, answers);
    evaluate_ip_type(r);
    calculate_tiktok_score(r);
  } catch (const std::exception& e) {
    // Fields merged before the error stay in the record. The score is assigned only at the end of
    // calculate_tiktok_score(), so a wrong field type met while merging leaves it at its initial
    // value.
    r.tiktok_risk = "high";
    r.risk_reasons.push_back(std::string("检测失败: ") + e.what());
  } catch (...) {
    r.tiktok_risk = "high";
    r.risk_reasons.emplace_back("检测失败: 未知错误");
  }
  return r;
}

}  // namespace velmora::ip_scoring
