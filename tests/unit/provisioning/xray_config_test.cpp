// The node documents, byte for byte against files written by an independent
// writer (tests/data/xray/expected.py), and the stored texts around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "provisioning/xray_config.hpp"
#include "support/temp_dir.hpp"

#ifndef VELMORA_TEST_DATA_DIR
#error "VELMORA_TEST_DATA_DIR must name the tests/data directory"
#endif

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// Reality target host used by reality_node and passed as the fallback host to multi_client_config.
// The files under tests/data/xray and the literals in PushFallsBackToTheDefaultTargetAndItsHost
// depend on the same value, so a change here has to be made there too.
const std::string kDefaultHost = "www.microsoft.com";
const std::string kNodeUuid = "5f3c1c2e-8a7b-4c1d-9e2f-0a1b2c3d4e5f";
const std::string kPrivateKey = "eHv3W9FlrQUrhBHzz8I2M2Kmxs71GJD0m94lzqn8PvDr";
const std::string kShortId = "0123456789abcdef";

// Without an argument the exit gets both user and password. Passing std::nullopt leaves
// exit.password unset, which gives the tests a user without a password.
ExitProxy proxy_with_login(std::optional<std::string> password = "s3cret") {
  ExitProxy exit{.ip = "203.0.113.10", .port = 1080, .user = "relay"};
  if (password) exit.password = ClearSecret(*password);
  return exit;
}

// Base configuration that the tests copy and alter. It leaves tls_domain and stats_port at their
// defaults, which is why documents built from it carry statistics port 10085. Changing a field
// here changes the documents that DocumentsMatchTheirFilesByteForByte compares with stored files.
SingleClientConfig reality_node() {
  return {.uuid = kNodeUuid,
          .listen_port = 443,
          .protocol = NodeProtocol::VLESS_REALITY,
          .exit = proxy_with_login(),
          .private_key = ClearSecret(kPrivateKey),
          .short_id = kShortId,
          .reality_dest = kDefaultHost + ":443",
          .server_names = {kDefaultHost, "learn.microsoft.com"}};
}

// The file holds the text form followed by the line feed the here-document
// adds on the server.
std::string expected_file(const std::string& name) {
  return test::read_file(std::string(VELMORA_TEST_DATA_DIR) + "/xray/" + name);
}

// build is a function, so a document is made inside the loop, after its file has been found
// non-empty.
struct DocumentCase {
  std::string file;
  std::function<Json()> build;
};

// A TLS-WS node with a domain keeps its form through a push: the document
// of its deployment with the subscribers as clients (e-mails, no flow).
TEST(XrayConfig, PushOfATlsWsNodeKeepsTheTlsWsForm) {
  SingleClientConfig deployed = reality_node();
  deployed.protocol = NodeProtocol::VLESS_TLS_WS;
  deployed.tls_domain = "relay.example.com";
  // Set to a value other than the default 10085, so the comparison below also shows that the push
  // carries the port through.
  deployed.stats_port = 10090;
  Json expected = single_client_config(deployed);
  // Index 1 is the inbound that holds the clients. Only its client list is replaced, so everything
  // else must equal the deployed document. Json::array forces a list, while each inner group of
  // string-keyed pairs becomes an object. The clients have no flow key here although node_clients
  // fills in flow, so the TLS-WS form has to leave it out. Subscriber 12 stays ahead of 3 because
  // the given order is kept.
  expected["inbounds"][1]["settings"]["clients"] =
      Json::array({{{"id", kNodeUuid}, {"email", "node_7@default"}},
                   {{"id", "u-12"}, {"email", "sub_12@node_7"}},
                   {{"id", "u-3"}, {"email", "sub_3@node_7"}}});
  const Json pushed = multi_client_config({.protocol = NodeProtocol::VLESS_TLS_WS,
                                           .tls_domain = "relay.example.com",
                                           .clients = node_clients(7, kNodeUuid, {{12, "u-12"}, {3, "u-3"}}),
                                           .listen_port = deployed.listen_port,
                                           .exit = deployed.exit,
                                           .private_key = ClearSecret(kPrivateKey),
                                           .short_id = kShortId,
                                           .stats_port = 10090},
                                          kDefaultHost);
  EXPECT_EQ(config_text(pushed), config_text(expected));
  // The push above names no Reality target or server names but does pass a default host. This
  // makes sure that the fallback does not bring Reality settings into a TLS-WS document.
  EXPECT_EQ(config_text(pushed).find("reality"), std::string::npos);
}

TEST(XrayConfig, DocumentsMatchTheirFilesByteForByte) {
  const std::vector<DocumentCase> cases = {
      {"reality_single.json", [] { return single_client_config(reality_node()); }},
      {"tls_ws.json",
       [] {
         SingleClientConfig node = reality_node();
         node.protocol = NodeProtocol::VLESS_TLS_WS;
         node.listen_port = 8443;
         // Replaces the whole exit, so neither the user nor the password from reality_node
         // remains.
         node.exit = {.ip = "198.51.100.7", .port = 1080};
         node.tls_domain = "relay.example.com";
         return single_client_config(node);
       }},
      {"user_without_password.json",
       [] {
         SingleClientConfig node = reality_node();
         node.exit = proxy_with_login(std::nullopt);
         return single_client_config(node);
       }},
      {"non_ascii_password.json",
       [] {
         SingleClientConfig node = reality_node();
         node.exit = proxy_with_login("密码ü😀\"\\/\t");
         return single_client_config(node);
       }},
      {"empty_server_names.json",
       [] {
         SingleClientConfig node = reality_node();
         node.listen_port = 2083;
         node.reality_dest = "www.apple.com:443";
         node.server_names = {};
         return single_client_config(node);
       }},
      // Stored target empty and no stored list: the default host fills both;
      // the node's own statistics port.
      {"multi_two_subscribers.json",
       [] {
         return multi_client_config({.clients = node_clients(7, kNodeUuid,
                                                             {{12, "aaaaaaaa-1111-4222-8333-444444444444"},
                                                              {3, "bbbbbbbb-5555-4666-8777-888888888888"}}),
                                     .listen_port = 2053,
                                     .exit = proxy_with_login(),
                                     .private_key = ClearSecret(kPrivateKey),
                                     .short_id = kShortId,
                                     .reality_dest = "",
                                     .server_names = std::nullopt,
                                     .stats_port = 10087},
                                    kDefaultHost);
       }},
      // A node deployed as vless-tls-ws, pushed without subscribers: the
      // push has no TLS form, its stored Reality values are used.
      {"multi_owner_tls_ws_node.json",
       [] {
         // Neither protocol nor stats_port is named, so the defaults of those members decide the
         // form and the port. The server names go through parse_server_names, as text read from
         // storage would.
         return multi_client_config({.clients = node_clients(9, kNodeUuid, {}),
                                     .listen_port = 8443,
                                     .exit = {.ip = "198.51.100.7", .port = 1080},
                                     .private_key = ClearSecret(kPrivateKey),
                                     .short_id = kShortId,
                                     .reality_dest = "www.apple.com:443",
                                     .server_names = parse_server_names(R"(["www.apple.com", "images.apple.com"])")},
                                    kDefaultHost);
       }},
  };
  for (const auto& c : cases) {
    const std::string expected = expected_file(c.file);
    // A file that reads as empty ends the test here, whereas a mismatch below only records a
    // failure and lets the remaining cases run.
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(config_text(c.build()) + "\n", expected) << c.file;
  }
}

TEST(XrayConfig, TextFormEndsAtTheClosingBraceWithoutTrailingSpaces) {
  const std::string text = config_text(single_client_config(reality_node()));
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
  EXPECT_EQ(text.find(" \n"), std::string::npos);
  // Six spaces are three levels of two-space indentation: the root object, the inbounds array and
  // the inbound object. The port is the default statistics port, as reality_node sets none.
  EXPECT_NE(text.find("\n      \"port\": 10085,\n"), std::string::npos);
  // The parameter is unsigned char because plain char may be signed. Bytes from 0x80 up would then
  // be negative and pass the comparison.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));
}

// Text that is not UTF-8 cannot come from the API (its JSON reader refuses
// it); should it reach the writer anyway, the node still gets a document.
TEST(XrayConfig, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  SingleClientConfig node = reality_node();
  // The literal is split before "b" because a hex escape takes in every hex digit that follows, so
  // "\xffb" would be read as one oversized escape.
  node.exit = proxy_with_login(std::string("a\xff") + "b");
  const std::string text = config_text(single_client_config(node));
  EXPECT_NE(text.find(R"("pass": "a\ufffdb")"), std::string::npos);
  EXPECT_EQ(server_names_text({"x\xfe.com"}), R"(["x\ufffd.com"])");
}

// Only a user together with a password gives the proxy a login.
TEST(XrayConfig, ExitProxyLoginNeedsBothParts) {
  // An absent value and an empty string are separate cases, and either one on either side must
  // leave the users key out.
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool has_users;
  };
  const std::vector<Case> cases = {
      {"relay", "pw", true}, {"relay", std::nullopt, false}, {std::nullopt, "pw", false},
      {"", "pw", false},     {"relay", "", false},           {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SingleClientConfig node = reality_node();
    node.exit = {.ip = "192.0.2.5", .port = 9050, .user = c.user};
    if (c.password) node.exit.password = ClearSecret(*c.password);
    // Copied rather than bound to a reference, since the document is a temporary that ends with
    // this statement. Because ordered_json keeps insertion order, the dump below also checks that
    // address comes before port and port before users.
    const Json server = single_client_config(node)["outbounds"][0]["settings"]["servers"][0];
    const std::string expected = c.has_users
                                     ? R"({"address":"192.0.2.5","port":9050,"users":[{"user":"relay","pass":"pw"}]})"
                                     : R"({"address":"192.0.2.5","port":9050})";
    EXPECT_EQ(server.dump(), expected) << c.user.value_or("<none>") << " / " << c.password.value_or("<none>");
  }
}

TEST(XrayConfig, PushFallsBackToTheDefaultTargetAndItsHost) {
  // names tells no stored list (std::nullopt) from a list stored empty. Only the first is filled
  // from the target's host.
  struct Case {
    std::string dest;
    std::optional<std::vector<std::string>> names;
    std::string expected_dest;
    std::string expected_names;
  };
  // The target and the names fall back separately. "example.com:8443" stays as the target, and its
  // host without the port becomes the only name. "example.com" is not given a port. With an empty
  // target and a stored list, the target comes from the default host while the list is kept.
  const std::vector<Case> cases = {
      {"", std::nullopt, "www.microsoft.com:443", R"(["www.microsoft.com"])"},
      {"example.com:8443", std::nullopt, "example.com:8443", R"(["example.com"])"},
      {"example.com", std::nullopt, "example.com", R"(["example.com"])"},
      {"", std::vector<std::string>{"a.com", "b.com"}, "www.microsoft.com:443", R"(["a.com","b.com"])"},
      // A list stored empty stays empty, as the deployment wrote it.
      {"example.com:443", std::vector<std::string>{}, "example.com:443", "[]"},
  };
  for (const auto& c : cases) {
    const Json doc = multi_client_config({.clients = node_clients(1, kNodeUuid, {}),
                                          .listen_port = 443,
                                          .reality_dest = c.dest,
                                          .server_names = c.names},
                                         kDefaultHost);
    const Json& reality = doc["inbounds"][1]["streamSettings"]["realitySettings"];
    EXPECT_EQ(reality["dest"], c.expected_dest) << c.dest;
    EXPECT_EQ(reality["serverNames"].dump(), c.expected_names) << c.dest;
  }
}

TEST(XrayConfig, ClientsOfAPush) {
  // Owner e-mails have the form node_<node>@default and subscriber e-mails
  // sub_<subscriber>@node_<node>, so node 42 with subscriber 9 gives sub_9@node_42. The
  // parentheses around the expected vector are needed because the macro would otherwise split its
  // arguments at the commas inside the braces.
  EXPECT_EQ(node_clients(42, kNodeUuid, {}),
            (std::vector<XrayClient>{{.id = kNodeUuid, .email = "node_42@default", .flow = "xtls-rprx-vision"}}));
  // The node's own client first, then the subscribers in storage order.
  EXPECT_EQ(node_clients(42, kNodeUuid, {{9, "u-9"}, {1, "u-1"}}),
            (std::vector<XrayClient>{{.id = kNodeUuid, .email = "node_42@default", .flow = "xtls-rprx-vision"},
                                     {.id = "u-9", .email = "sub_9@node_42", .flow = "xtls-rprx-vision"},
                                     {.id = "u-1", .email = "sub_1@node_42", .flow = "xtls-rprx-vision"}}));
}

TEST(ServerNames, StoredTextAndBack) {
  // Each row is checked in both directions, so writing a list and reading it back loses nothing.
  struct Case {
    std::vector<std::string> names;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"a.com"}, R"(["a.com"])"},
      {{"a.com", "b.com"}, R"(["a.com", "b.com"])"},
      {{"bücher.de", "say \"hi\"", "日本.jp"}, R"(["b\u00fccher.de", "say \"hi\"", "\u65e5\u672c.jp"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_names_text(c.names), c.text);
    EXPECT_EQ(parse_server_names(c.text), c.names) << c.text;
  }
}

TEST(ServerNames, AnythingButAnArrayOfStringsReadsAsEmpty) {
  // One element that is not a string empties the whole list: "[\"a.com\", null]" does not yield
  // a.com. Broken JSON, other JSON types and invalid UTF-8 end the same way, without an exception
  // reaching the caller.
  for (std::string_view text :
       {"", "   ", "not json", "[\"a.com\"", "\"a.com\"", "{}", "[1]", "[\"a.com\", null]", "[\"a\xff.com\"]"})
    EXPECT_TRUE(parse_server_names(text).empty()) << text;
  EXPECT_EQ(parse_server_names(" [ \"a.com\" ,\"b.com\"]\n"), (std::vector<std::string>{"a.com", "b.com"}));
}

TEST(StatsPort, ReadFromTheStoredDocument) {
  // Round trip: a port written by single_client_config is read back from its text, first one set
  // explicitly and then the default.
  SingleClientConfig node = reality_node();
  node.stats_port = 10123;
  EXPECT_EQ(stats_port_of(config_text(single_client_config(node))), 10123);
  EXPECT_EQ(stats_port_of(config_text(single_client_config(reality_node()))), 10085);

  struct Case {
    std::string text;
    int port;
  };
  // The port belongs to the inbound tagged "api", wherever it stands in the list and whatever its
  // key order. Elements that are not objects are passed over, so [1, {...10091...}] still gives
  // 10091. A missing port, a port stored as a string, or 70000, which exceeds 65535, falls back to
  // 10085.
  const std::vector<Case> cases = {
      {"", 10085},
      {"not json", 10085},
      {"[]", 10085},
      {R"({"inbounds": {}})", 10085},
      {R"({"inbounds": [{"tag": "vless-in", "port": 443}]})", 10085},
      {R"({"inbounds": [{"tag": "vless-in", "port": 443}, {"tag": "api", "port": 10090}]})", 10090},
      {R"({"inbounds": [1, {"port": 10091, "tag": "api"}]})", 10091},
      {R"({"inbounds": [{"tag": "api", "port": "10090"}]})", 10085},
      {R"({"inbounds": [{"tag": "api", "port": 70000}]})", 10085},
      {R"({"inbounds": [{"tag": "api"}]})", 10085},
  };
  for (const auto& c : cases) EXPECT_EQ(stats_port_of(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace velmora
