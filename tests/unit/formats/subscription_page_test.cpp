// The pages a person sees who opens a subscription address in a browser:
// times named with the panel's zone, and the page of a refused address.
#include "formats/subscription_page.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/in_zone.hpp"

namespace velmora {
namespace {

std::string expiry_shown(const SubscriptionPageFacts& facts) {
  const std::string page = subscription_page(facts);
  const std::string open = "<span id=\"expiry\">";
  const auto from = page.find(open);
  if (from == std::string::npos) return "(no expiry field)";
  const auto to = page.find("</span>", from);
  return page.substr(from + open.size(), to - from - open.size());
}

// The panel's clock as stored, and the zone it is read in with the offset
// in force at that time, as the panel's own header names zones.
TEST(SubscriptionPage, NamesTheZoneOfTheExpiry) {
  struct Case {
    const char* tz;
    const char* expire_at;
    const char* shown;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "2030-01-31T23:59:59", "2030-01-31 23:59 (Asia/Shanghai UTC+8)"},
      {":/usr/share/zoneinfo/Asia/Tokyo", "2030-01-31T23:59:59", "2030-01-31 23:59 (Asia/Tokyo UTC+9)"},
      {"UTC", "2031-06-30T15:59:59", "2031-06-30 15:59 (UTC)"},
      {"Asia/Kolkata", "2030-03-01T08:00:00", "2030-03-01 08:00 (Asia/Kolkata UTC+5:30)"},
      {"America/St_Johns", "2030-01-15T12:00:00", "2030-01-15 12:00 (America/St_Johns UTC-3:30)"},
      {"America/New_York", "2030-01-15T12:00:00", "2030-01-15 12:00 (America/New_York UTC-5)"},
      {"America/New_York", "2030-07-15T12:00:00", "2030-07-15 12:00 (America/New_York UTC-4)"},
      {"CST-8", "2030-01-31T23:59:59", "2030-01-31 23:59 (UTC+8)"},  // a rule, no zone name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    test::InZone zone(c.tz);
    SubscriptionPageFacts facts{"客户", 0, 0, DateTime::parse_iso(c.expire_at), "http://panel.example/api/subscribe/x"};
    EXPECT_EQ(expiry_shown(facts), c.shown);
  }
  test::InZone zone("Asia/Shanghai");
  EXPECT_EQ(expiry_shown({"客户", 0, 0, std::nullopt, "http://panel.example/api/subscribe/x"}), "长期有效");
}

TEST(RefusalPage, SaysWhyAndLoadsNothing) {
  struct Case {
    SubscriptionRefusal why;
    const char* title;
  };
  for (const Case& c :
       {Case{SubscriptionRefusal::Disabled, "订阅已停用"}, Case{SubscriptionRefusal::TrafficUsedUp, "流量已用完"},
        Case{SubscriptionRefusal::Expired, "订阅已到期"}, Case{SubscriptionRefusal::NoNode, "暂无可用节点"},
        Case{SubscriptionRefusal::UnknownLink, "链接无效"}}) {
    SCOPED_TRACE(c.title);
    const std::string page = refusal_page(c.why, "");
    EXPECT_NE(page.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos) << page;
    // A phone shows it at its own width; nothing is fetched that the
    // policy or a lost connection could block.
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
    for (const char* fetches : {"<script", "<link", "<img", "src=", "href=", "style", "url("})
      EXPECT_EQ(page.find(fetches), std::string::npos) << fetches;
    EXPECT_EQ(page.find("联系"), std::string::npos) << "no contact without one set";
  }
}

TEST(RefusalPage, TheContactIsText) {
  const std::string page =
      refusal_page(SubscriptionRefusal::Expired, "<script>alert(1)</script> 'Telegram' @help & \"客服\"");
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &#39;Telegram&#39; @help &amp; &quot;客服&quot;"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace velmora
