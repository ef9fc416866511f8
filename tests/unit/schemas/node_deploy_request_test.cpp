// The Reality target and server names of a deploy request: host names only
// (the target with an optional port), refused with 422 otherwise, since both
// reach Xray's configuration and every share link as they are.
#include "schemas/node.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/api_client.hpp"

namespace velmora::schema {
namespace {

// Parses a body and returns only the problems; the record itself is dropped. "body" is the first
// element of every reported location.
OJson problems_of(const Json& body) {
  Errors errs;
  parse_record<NodeDeployRequest>(body, OJson::array({"body"}), errs);
  return errs.entries();
}

// The three ids are always filled in, so only the field under test can cause a problem. A nullptr
// value becomes JSON null.
Json request_with(const char* key, Json value) {
  Json body = {{"customer_id", 1}, {"server_id", 2}, {"socks5_id", 3}};
  body[key] = std::move(value);
  return body;
}

constexpr const char* kTargetMessage =
    "Value error, reality_dest must be a host name with an optional port, such as www.microsoft.com:443";
constexpr const char* kServerNameMessage = "Value error, a server name must be a host name, such as www.microsoft.com";

TEST(NodeDeployRequest, RealityTargetIsAHostNameWithAnOptionalPort) {
  // 63 characters is the longest label DNS allows.
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more characters: 189 + 3 + 61 = 253, the longest name
  // accepted. With one more character the last label is still only 62 long, so the refusal of that
  // case can only come from the total length.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string target;
    bool accepted;
  };
  // Mixed case, underscores and IPv4 addresses pass, while bracketed IPv6 does not. A port runs
  // from 1 to 65535 without sign or leading zero. Several refused texts begin with a valid name,
  // so the whole string has to match, line breaks included.
  const Case cases[] = {
      {"www.microsoft.com:443", true},
      {"www.apple.com", true},
      {"1.2.3.4:8443", true},
      {"Edge-1_x.Example.COM:65535", true},
      {"localhost:1", true},
      {label63 + ".example.com:443", true},
      {name253, true},
      {"", false},
      {"a.com:443$(touch /tmp/marker)", false},
      {"evil.example\nvless://x@1.2.3.4:1", false},
      {"a.com\n:443", false},
      {"a b.com:443", false},
      {"a.com:443&fp=firefox", false},
      {"a.com#x:443", false},
      {"a.com:0", false},
      {"a.com:65536", false},
      {"a.com:0443", false},
      {"a.com:+443", false},
      {"a.com:", false},
      {":443", false},
      {"a.com:443:1", false},
      {"[2001:db8::1]:443", false},
      {"中文.com:443", false},
      {"-a.com:443", false},
      {"a-.com:443", false},
      {"a..com:443", false},
      {".a.com", false},
      {"a.com.:443", false},
      {std::string(64, 'a') + ".com:443", false},
      {name253 + "c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const OJson problems = problems_of(request_with("reality_dest", c.target));
    if (c.accepted) {
      EXPECT_TRUE(problems.empty()) << problems.dump();
    } else {
      // Compares the entire list, so a target that breaks several rules must still be reported
      // once.
      EXPECT_EQ(problems, OJson::parse(R"([{"type": "value_error", "loc": ["body", "reality_dest"], "msg": ")" +
                                       std::string(kTargetMessage) + "\"}]"));
    }
  }
  EXPECT_TRUE(problems_of(request_with("reality_dest", nullptr)).empty()) << "null: the default target";
}

TEST(NodeDeployRequest, EachServerNameIsAHostName) {
  EXPECT_TRUE(
      problems_of(request_with("reality_server_names", Json::array({"www.apple.com", "images.apple.com"}))).empty());
  EXPECT_TRUE(problems_of(request_with("reality_server_names", Json::array())).empty())
      << "an empty list stays allowed";
  // Index 0 is valid, so the reported numbers have to be positions in the list and not a count of
  // the bad names. Unlike the target, a server name may not carry a port.
  const OJson problems = problems_of(request_with(
      "reality_server_names", Json::array({"ok.example.com", "b\"c", "x.example.com:443", "", "中文.com", "a b"})));
  OJson expected = OJson::array();
  for (int index : {1, 2, 3, 4, 5})
    expected.push_back(
        {{"type", "value_error"}, {"loc", {"body", "reality_server_names", index}}, {"msg", kServerNameMessage}});
  EXPECT_EQ(problems, expected);
}

TEST(NodeDeployRequest, RefusedOverHttpBeforeAnythingIsLoaded) {
  test::TestApp app;
  test::ApiClient api(app);
  // The test creates no records for these ids, so a 422 listing just the two field problems shows
  // that the body was checked before any lookup.
  const auto answer = api.post("/api/nodes/deploy", {{"customer_id", 999},
                                                     {"server_id", 999},
                                                     {"socks5_id", 999},
                                                     {"reality_dest", "a.com:443\nx"},
                                                     {"reality_server_names", Json::array({"a.com", "a.com&x"})}});
  EXPECT_EQ(answer.status, 422) << answer.body;
  const Json detail = answer.json()["detail"];
  // Asserted because the next lines index both entries.
  ASSERT_EQ(detail.size(), 2u) << answer.body;
  EXPECT_EQ(detail[0]["loc"], Json::array({"body", "reality_dest"}));
  EXPECT_EQ(detail[1]["loc"], Json::array({"body", "reality_server_names", 1}));
}

}  // namespace
}  // namespace velmora::schema
