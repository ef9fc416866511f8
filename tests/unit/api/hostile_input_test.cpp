// Requests an attacker would try against the JSON API: pages past 64 bits,
// numbers a double cannot hold, date-times given as huge numbers. Each is a
// 422 in the usual entry form, and nothing is stored.
#include <gtest/gtest.h>

#include "storage/models/customer.hpp"
#include "storage/repository.hpp"
#include "support/api_client.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::TestApp;

TEST(HostileInput, PagesWhoseOffsetOverflowsAreRefused) {
  TestApp app;
  ApiClient api(app);
  ASSERT_EQ(api.post("/api/customers", {{"name", "only"}}).status, 200);
  for (const char* list : {"/api/customers", "/api/servers", "/api/socks5", "/api/domains", "/api/nodes",
                           "/api/subscribers"}) {
    for (const char* page : {"4611686018427387904", "9223372036854775807", "92233720368547760"}) {
      auto r = api.get(std::string(list) + "?page=" + page + "&page_size=100");
      EXPECT_EQ(r.status, 422) << list << " page " << page << ": " << r.body;
      EXPECT_EQ(r.json()["detail"][0]["loc"], json({"query", "page"})) << list;
      EXPECT_EQ(r.json()["detail"][0]["ctx"]["le"], 92233720368547759LL) << list;
    }
    // With one row a page every page's offset fits.
    auto single = api.get(std::string(list) + "?page=9223372036854775807&page_size=1");
    EXPECT_EQ(single.status, 200) << list << ": " << single.body;
    // The last page whose offset fits is an ordinary (empty) page.
    auto last = api.get(std::string(list) + "?page=92233720368547759&page_size=100");
    EXPECT_EQ(last.status, 200) << list << ": " << last.body;
    EXPECT_EQ(last.json()["items"], json::array()) << list;
  }
}

TEST(HostileInput, NumbersBeyondADoubleAre422ForAnyone) {
  TestApp app;
  ApiClient api(app);
  for (const char* number : {"1e400", "-1e309", "1700e040000"}) {
    const std::string body = std::string(R"({"name":"a","expire_at":)") + number + "}";
    for (bool logged_in : {false, true}) {
      auto r = logged_in ? api.send("POST", "/api/customers", body)
                         : app.post("/api/customers", body, {"Content-Type: application/json"});
      EXPECT_EQ(r.status, 422) << number << ": " << r.body;
      EXPECT_EQ(r.json()["detail"][0]["type"], "json_invalid") << number;
    }
  }
  EXPECT_EQ(db::count<Customer>(*app.context().db, ""), 0);
  EXPECT_EQ(app.console().find("Internal"), std::string::npos);
}

TEST(HostileInput, DateTimeNumbersOutsideTheYearsAreRefused) {
  TestApp app;
  ApiClient api(app);
  struct Case {
    json expire_at;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {1e16, false},   // milliseconds: year 318857
      {1e43, false},   // beyond any integer
      {1e300, false},  // once stored as 1970-01-01
      {-1e15, false},  // milliseconds: year -29719
      {-62135596801000LL, false},  // one second before year 1
      {-62135596800000LL, true},
      {-1e13, true},  // milliseconds: 1653
      {253402300799LL, true},  // above 2e10: milliseconds, 1978
      {1700000000, true},
      {1700000000000LL, true},
  };
  for (const Case& c : cases) {
    auto r = api.post("/api/customers", {{"name", "c"}, {"expire_at", c.expire_at}});
    if (!c.accepted) {
      EXPECT_EQ(r.status, 422) << c.expire_at << ": " << r.body;
      EXPECT_EQ(r.json()["detail"][0]["type"], "datetime_parsing") << c.expire_at;
      EXPECT_EQ(r.json()["detail"][0]["loc"], json({"body", "expire_at"})) << c.expire_at;
    } else {
      EXPECT_EQ(r.status, 200) << c.expire_at << ": " << r.body;
    }
  }
  EXPECT_EQ(db::count<Customer>(*app.context().db, ""), 5);
}

}  // namespace
}  // namespace velmora
