// The format each proxy client gets when it asks for none, from the
// User-Agent strings these clients send.
#include <gtest/gtest.h>

#include "formats/client_formats.hpp"

namespace velmora {
namespace {

TEST(ClientFormats, RealUserAgentsGetTheirFormat) {
  using F = SubscriptionFormat;
  const struct {
    const char* user_agent;
    F format;
  } cases[] = {
      {"clash-verge/v2.2.3", F::CLASH},
      {"ClashMetaForAndroid/2.11.4.Meta", F::CLASH},
      {"ClashX Pro/1.118.0 (com.west2online.ClashXPro; build:1.118.0; macOS 14.5.0) Alamofire/5.4.4", F::CLASH},
      {"clash.meta", F::CLASH},
      {"mihomo/1.19.0", F::CLASH},
      {"Stash/3.0.0 Clash/1.9.0", F::CLASH},
      {"FlClash/v0.8.80 clash-verge Platform/android", F::CLASH},
      {"Clash-verge/v1.7.7", F::CLASH},
      {"SFA/1.11.4 (Android 14; sing-box 1.11.4; language zh_CN)", F::SINGBOX},
      {"SFI/1.11.4 (Build 1; sing-box 1.11.4; language zh_CN)", F::SINGBOX},
      {"SFM/1.10.1 (Build 2; sing-box 1.10.1; language en_US)", F::SINGBOX},
      {"sing-box 1.12.0", F::SINGBOX},
      {"HiddifyNext/2.5.7 (android) like ClashMeta v2ray sing-box", F::SINGBOX},
      {"v2rayN/7.10.5", F::BASE64},
      {"v2rayNG/1.9.30", F::BASE64},
      {"Shadowrocket/2070 CFNetwork/1496.0.7 Darwin/23.5.0", F::BASE64},
      {"Quantumult%20X/1.5.0 (iPhone15,2; iOS 17.5)", F::BASE64},
      {"curl/8.5.0", F::BASE64},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15",
       F::BASE64},
      {"", F::BASE64},
      {"python-requests/2.31 unstashed", F::BASE64},  // a product name only counts at the start of a word
  };
  for (const auto& c : cases) EXPECT_EQ(format_for_client(c.user_agent), c.format) << c.user_agent;
}

}  // namespace
}  // namespace velmora
