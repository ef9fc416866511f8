#include "formats/client_formats.hpp"

#include <array>
#include <cctype>

namespace velmora {
namespace {

struct ClientRule {
  std::string_view product;  // lower case
  SubscriptionFormat format;
};

// sing-box clients first: Hiddify's User-Agent also names Clash Meta
// ("HiddifyNext/2.5.7 (android) like ClashMeta v2ray sing-box").
constexpr std::array<ClientRule, 10> kClientRules{{
    {"hiddify", SubscriptionFormat::SINGBOX},
    {"sing-box", SubscriptionFormat::SINGBOX},
    {"sfa", SubscriptionFormat::SINGBOX},  // sing-box for Android
    {"sfi", SubscriptionFormat::SINGBOX},  // for iOS
    {"sfm", SubscriptionFormat::SINGBOX},  // for macOS
    {"clash-verge", SubscriptionFormat::CLASH},
    {"flclash", SubscriptionFormat::CLASH},
    {"mihomo", SubscriptionFormat::CLASH},
    {"stash", SubscriptionFormat::CLASH},
    {"clash", SubscriptionFormat::CLASH},  // Clash, ClashMetaForAndroid, clash.meta...
}};

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `product` begins a word of `text`, letter case ignored.
bool begins_a_word(std::string_view text, std::string_view product) {
  for (std::size_t at = 0; at + product.size() <= text.size(); ++at) {
    if (at > 0 && is_alnum(text[at - 1])) continue;
    bool same = true;
    for (std::size_t i = 0; i < product.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(text[at + i])) == product[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

SubscriptionFormat format_for_client(std::string_view user_agent) {
  for (const ClientRule& rule : kClientRules)
    if (begins_a_word(user_agent, rule.product)) return rule.format;
  return SubscriptionFormat::BASE64;
}

}  // namespace velmora
