#pragma once
// The pure part of the IP quality evaluation: merging the answers of the
// three IP information services, classifying the address and scoring it for
// TikTok. No I/O; every function works on an IPCheckResult in place.
#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/check_results.hpp"

namespace velmora::ip_scoring {

using Json = nlohmann::json;

inline constexpr std::array<std::string_view, 23> DATACENTER_KEYWORDS = {
    "amazon", "aws",     "google",     "microsoft",   "azure",      "digitalocean", "linode", "vultr",
    "ovh",    "hetzner", "cloudflare", "akamai",      "hosting",    "server",       "vps",    "cloud",
    "datacenter", "data center", "colocation", "dedicated", "alibaba", "tencent", "huawei"};

inline constexpr std::array<std::string_view, 17> RESIDENTIAL_KEYWORDS = {
    "telecom",  "mobile",   "broadband", "communications", "telephone", "cable",
    "fiber",    "wireless", "cellular",  "chinanet",       "unicom",    "cmcc",
    "verizon",  "at&t",     "comcast",   "spectrum",       "cox"};

inline constexpr std::array<std::string_view, 21> PREMIUM_COUNTRIES = {
    "US", "GB", "JP", "KR", "TH", "VN", "ID", "MY", "PH", "SG", "TW",
    "AU", "CA", "DE", "FR", "IT", "ES", "BR", "MX", "SA", "AE"};

inline constexpr std::array<std::string_view, 5> RESTRICTED_COUNTRIES = {"CN", "IR", "KP", "SY", "CU"};

inline constexpr std::array<std::string_view, 12> CLOUD_PROVIDERS = {
    "amazon", "aws",    "google", "gcp",     "microsoft", "azure",
    "digitalocean", "linode", "vultr", "alibaba", "tencent", "oracle cloud"};

inline constexpr std::array<std::string_view, 31> RESIDENTIAL_ISPS = {
    "verizon",      "at&t",          "comcast",      "spectrum",    "t-mobile",       "sprint",
    "vodafone",     "telefonica",    "orange",       "bt group",    "virgin media",   "china telecom",
    "china unicom", "china mobile",  "chinanet",     "ntt",         "kddi",           "softbank",
    "sk telecom",   "kt corporation", "true internet", "ais",        "dtac",           "globe telecom",
    "pldt",         "telkomsel",     "indosat",      "xl axiata",   "maxis",          "celcom",
    "digi"};

inline constexpr std::string_view NO_DATA_REASON = "无法获取IP信息（代理可能限制出口）";

// What each service contributed: an accepted, non-empty JSON object, or nothing.
struct ServiceAnswers {
  std::optional<Json> a, b, c;
  bool empty() const { return !a && !b && !c; }
};

// Whether a service's HTTP answer counts (status 200, a non-empty JSON
// object, and for service A a "status" of "success"); the parsed object if so.
std::optional<Json> accept_answer(long http_status, std::string_view body, bool is_service_a);

// Merges in the order A, B, C into `r`. Throws std::runtime_error when a
// value it reads has the wrong JSON type; fields set before that stay set.
void merge_ip_data(IPCheckResult& r, const ServiceAnswers& answers);

// Sets ip_type, is_datacenter and is_residential.
void evaluate_ip_type(IPCheckResult& r);

// Sets tiktok_score, tiktok_risk and replaces risk_reasons.
void calculate_tiktok_score(IPCheckResult& r);

// The whole evaluation after the queries: the no-data record, or merge, type
// and score; an error along the way gives the "检测失败: " record. Never throws.
IPCheckResult evaluate(const ServiceAnswers& answers);

}  // namespace velmora::ip_scoring
