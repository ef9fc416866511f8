/*
 * Compares links and subscription bodies byte for byte with expected text. The two encoders are
 * checked over all byte values first, because the link cases build on their escapes.
 * generate_vless_link makes a link from separate values, generate_subscriber_link makes one from a
 * subscriber with its node and server, and generate_subscribe_content joins finished links into
 * one base64 body. The link tests share one LinkService.
 */
#include "formats/link_service.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "security/base64.hpp"

namespace velmora {
namespace {

// A default host unlike any value the cases pass, so a fallback is visible.
constexpr const char* kDefaultHost = "default.example.org";

const LinkService& service() {
  // Built on first use and const, so the tests can share it without affecting one another.
  static const LinkService instance(kDefaultHost);
  return instance;
}

// ---- encoders ----------------------------------------------------------------

constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~";

// Gives the upper-case escape, so E4 becomes %E4. The parameter is unsigned because a negative
// char would index outside the digits.
std::string percent(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 0xF]};
}

TEST(LinkEncoding, EveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    // The count constructor makes byte 0 a one-byte string instead of an empty one.
    const std::string one(1, static_cast<char>(c));
    SCOPED_TRACE(b);
    const bool unreserved = kUnreserved.find(static_cast<char>(c)) != std::string_view::npos;
    // The two encoders part in two places: form encoding writes a space as + and a slash as %2F,
    // while fragment encoding writes the space as %20 and keeps the slash.
    EXPECT_EQ(form_encode(one), unreserved ? one : c == ' ' ? "+" : percent(c));
    EXPECT_EQ(fragment_encode(one), unreserved || c == '/' ? one : percent(c));
  }
}

TEST(LinkEncoding, MultiByteText) {
  EXPECT_EQ(form_encode("/ws"), "%2Fws");
  // A literal + has to become %2B, since + already stands for a space.
  EXPECT_EQ(form_encode("a b+c&d=e"), "a+b%2Bc%26d%3De");
  EXPECT_EQ(form_encode("中"), "%E4%B8%AD");
  EXPECT_EQ(fragment_encode("香港 01/A#1%"), "%E9%A6%99%E6%B8%AF%2001/A%231%25");
  EXPECT_EQ(fragment_encode(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(form_encode(""), "");
  EXPECT_EQ(fragment_encode(""), "");
}

// ---- node links ------------------------------------------------------------------

struct NodeLinkCase {
  const char* why;
  std::string server_ip;
  std::int64_t port;
  std::string name;
  NodeProtocol protocol;
  // nullopt and an empty string have to give the same link. A Reality link keeps pbk= and sid=
  // with nothing after them and takes the default host as sni; a TLS-WS link leaves both keys out
  // and takes the server address as sni.
  std::optional<std::string> pbk, sid, sni;
  std::string expected;
};

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPbk = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA";
const std::string kRealityTail = "&fp=chrome&flow=xtls-rprx-vision";
// kNodeLinks is built from this and the tail above at start-up; objects in one file are
// initialised in order of definition, so both must stay above the table.
const std::string kPrefix = std::string("vless://") + kUuid + "@";

// An IPv6 address is bracketed before the port, where its colons would be ambiguous, but goes into
// sni without brackets and percent-encoded. The TLS-WS rows show that host= appears when a server
// name is given and is left out when the address stands in. An empty name still leaves the closing
// #.
const NodeLinkCase kNodeLinks[] = {
    {"reality with every value", "203.0.113.10", 443, "HK-01", NodeProtocol::VLESS_REALITY, kPbk, "6ba85179e30d4fc2",
     "www.apple.com",
     kPrefix + "203.0.113.10:443?type=tcp&encryption=none&security=reality&pbk=" + kPbk +
         "&sid=6ba85179e30d4fc2&sni=www.apple.com" + kRealityTail + "#HK-01"},
    {"space in name becomes %20", "1.2.3.4", 8443, "HK 01", NodeProtocol::VLESS_REALITY, "k", "s", "h",
     kPrefix + "1.2.3.4:8443?type=tcp&encryption=none&security=reality&pbk=k&sid=s&sni=h" + kRealityTail +
         "#HK%2001"},
    {"Chinese name as percent-encoded UTF-8", "1.2.3.4", 443, "香港节点", NodeProtocol::VLESS_REALITY, "k", "s", "h",
     kPrefix + "1.2.3.4:443?type=tcp&encryption=none&security=reality&pbk=k&sid=s&sni=h" + kRealityTail +
         "#%E9%A6%99%E6%B8%AF%E8%8A%82%E7%82%B9"},
    {"slash kept in name, other reserved characters encoded", "1.2.3.4", 443, "a/b?c#d&e=f+g%",
     NodeProtocol::VLESS_REALITY, "k", "s", "h",
     kPrefix + "1.2.3.4:443?type=tcp&encryption=none&security=reality&pbk=k&sid=s&sni=h" + kRealityTail +
         "#a/b%3Fc%23d%26e%3Df%2Bg%25"},
    {"absent key, short id and server name", "1.2.3.4", 443, "n", NodeProtocol::VLESS_REALITY, std::nullopt,
     std::nullopt, std::nullopt,
     kPrefix + "1.2.3.4:443?type=tcp&encryption=none&security=reality&pbk=&sid=&sni=default.example.org" +
         kRealityTail + "#n"},
    {"empty key, short id and server name", "1.2.3.4", 443, "n", NodeProtocol::VLESS_REALITY, "", "", "",
     kPrefix + "1.2.3.4:443?type=tcp&encryption=none&security=reality&pbk=&sid=&sni=default.example.org" +
         kRealityTail + "#n"},
    {"server name with space and slash is form-encoded", "1.2.3.4", 443, "n", NodeProtocol::VLESS_REALITY, "k", "s",
     "my host/é",
     kPrefix + "1.2.3.4:443?type=tcp&encryption=none&security=reality&pbk=k&sid=s&sni=my+host%2F%C3%A9" +
         kRealityTail + "#n"},
    {"IPv6 address in brackets", "2001:db8::1", 443, "v6", NodeProtocol::VLESS_REALITY, "k", "s", "h",
     kPrefix + "[2001:db8::1]:443?type=tcp&encryption=none&security=reality&pbk=k&sid=s&sni=h" + kRealityTail + "#v6"},
    {"IPv6 TLS-WS: brackets in the authority, none in sni", "2001:db8::7", 443, "w", NodeProtocol::VLESS_TLS_WS,
     std::nullopt, std::nullopt, std::nullopt,
     kPrefix + "[2001:db8::7]:443?type=ws&encryption=none&security=tls&sni=2001%3Adb8%3A%3A7&path=%2Fws#w"},
    {"host name unchanged", "relay.example.com", 443, "h", NodeProtocol::VLESS_REALITY, "k", "s", "h",
     kPrefix + "relay.example.com:443?type=tcp&encryption=none&security=reality&pbk=k&sid=s&sni=h" + kRealityTail +
         "#h"},
    {"TLS-WS: ws first, path last, no Reality keys", "198.51.100.7", 2053, "WS 1", NodeProtocol::VLESS_TLS_WS, kPbk,
     "abcd", "cdn.example.com",
     kPrefix + "198.51.100.7:2053?type=ws&encryption=none&security=tls&sni=cdn.example.com&host=cdn.example.com&path=%2Fws#WS%201"},
    {"TLS-WS without server name uses the address", "198.51.100.7", 443, "w", NodeProtocol::VLESS_TLS_WS,
     std::nullopt, std::nullopt, std::nullopt,
     kPrefix + "198.51.100.7:443?type=ws&encryption=none&security=tls&sni=198.51.100.7&path=%2Fws#w"},
    {"TLS-WS with empty server name uses the address", "198.51.100.7", 443, "", NodeProtocol::VLESS_TLS_WS,
     std::nullopt, std::nullopt, "",
     kPrefix + "198.51.100.7:443?type=ws&encryption=none&security=tls&sni=198.51.100.7&path=%2Fws#"},
};

TEST(NodeLink, ByteExact) {
  for (const auto& c : kNodeLinks) {
    EXPECT_EQ(service().generate_vless_link(kUuid, c.server_ip, c.port, c.name, c.protocol, c.pbk, c.sid, c.sni),
              c.expected)
        << c.why;
  }
}

// ---- subscriber links ------------------------------------------------------------

Node reality_node() {
  // The name, the uuid and the server names list hold values that must not turn up in a subscriber
  // link: name and uuid come from the subscriber, sni from reality_dest. The protocol keeps its
  // default, which the tests treat as Reality.
  Node n;
  n.id = 7;
  n.name = "node name is not used";
  n.listen_port = 31443;
  n.uuid = "node-uuid-is-not-used";
  n.reality_dest = "www.apple.com:443";
  n.reality_server_names = R"(["other.example.com"])";
  n.reality_public_key = kPbk;
  n.reality_short_id = "6ba85179e30d4fc2";
  return n;
}

Server relay(std::string ip) {
  Server s;
  s.ip = std::move(ip);
  return s;
}

Subscriber subscriber(std::string name) {
  Subscriber s;
  // Matches the id set in reality_node; the uuid below is the one in the head of the expected
  // links.
  s.node_id = 7;
  s.name = std::move(name);
  s.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  return s;
}

TEST(SubscriberLink, ByteExact) {
  const std::string head = "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@";
  // Reality subscriber links have their own parameter order, encryption first and type last,
  // unlike the node links above, which start with type.
  const std::string fixed = "?encryption=none&flow=xtls-rprx-vision&security=reality";
  struct Case {
    const char* why;
    Node node;
    std::string name;
    std::string expected;
  };
  Node no_dest = reality_node();
  no_dest.reality_dest.reset();
  Node empty_dest = reality_node();
  empty_dest.reality_dest = "";
  Node bare_host = reality_node();
  bare_host.reality_dest = "bare.example.com";
  // Without a domain this node gets the Reality form with empty pbk and sid and the default host;
  // with a domain it gets the TLS-WS form.
  Node tls_ws = reality_node();
  tls_ws.protocol = NodeProtocol::VLESS_TLS_WS;
  tls_ws.reality_public_key.reset();
  tls_ws.reality_short_id.reset();
  tls_ws.reality_dest.reset();
  // Stored before targets were checked at input.
  Node line_feed = reality_node();
  // The host ends at the first colon, the one after vless, so sni is evil.example%0Avless. Left
  // raw, the line feed would split the link in two, as subscription bodies separate links by line
  // feeds.
  line_feed.reality_dest = "evil.example\nvless://x@198.51.100.1:1";
  // Unescaped, & or # would end the parameter early and + would read as a space; the host, key and
  // short id therefore come out as form_encode writes them.
  Node reserved = reality_node();
  reserved.reality_dest = "a b&c=d#e?f/g%h+:443";
  reserved.reality_public_key = "k+/=&#";
  reserved.reality_short_id = "ab cd\n";
  Node underscore = reality_node();
  // Letter case and the underscore are kept: the host is neither lowered nor escaped.
  underscore.reality_dest = "Edge-1_x.Example.COM:8443";
  // Subscriber names go out nearly as typed: control characters are percent-encoded, so a link
  // stays on one line, while spaces, #, % and Chinese text stay raw. Node links differ here, as
  // their names are fully fragment-encoded.
  const Case cases[] = {
      {"reality node", reality_node(), "alice",
       head + "192.0.2.1:31443" + fixed + "&sni=www.apple.com&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#alice"},
      {"name not escaped at all", reality_node(), "张三 #1 /%?&",
       head + "192.0.2.1:31443" + fixed + "&sni=www.apple.com&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#张三 #1 /%?&"},
      {"no target: default host", no_dest, "a",
       head + "192.0.2.1:31443" + fixed + "&sni=default.example.org&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#a"},
      {"empty target: default host", empty_dest, "a",
       head + "192.0.2.1:31443" + fixed + "&sni=default.example.org&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#a"},
      {"target without port", bare_host, "a",
       head + "192.0.2.1:31443" + fixed + "&sni=bare.example.com&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#a"},
      {"control characters percent-encoded, the rest as written", reality_node(),
       "bob\nvless://x@198.51.100.1:1#inj\r\t\x7f 张",
       head + "192.0.2.1:31443" + fixed + "&sni=www.apple.com&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#bob%0Avless://x@198.51.100.1:1#inj%0D%09%7F 张"},
      {"TLS-WS node still gets Reality parameters, empty pbk and sid", tls_ws, "a",
       head + "192.0.2.1:31443" + fixed + "&sni=default.example.org&fp=chrome&pbk=&sid=&type=tcp#a"},
      {"a line feed in the target stays inside sni", line_feed, "a",
       head + "192.0.2.1:31443" + fixed + "&sni=evil.example%0Avless&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#a"},
      {"reserved characters of target, key and short id encoded", reserved, "a",
       head + "192.0.2.1:31443" + fixed + "&sni=a+b%26c%3Dd%23e%3Ff%2Fg%25h%2B&fp=chrome&pbk=k%2B%2F%3D%26%23" +
           "&sid=ab+cd%0A&type=tcp#a"},
      {"every character of a host name passes unchanged", underscore, "a",
       head + "192.0.2.1:31443" + fixed + "&sni=Edge-1_x.Example.COM&fp=chrome&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&type=tcp#a"},
  };
  for (const auto& c : cases) {
    // The domain argument is left out here, so the TLS-WS row takes the Reality form.
    EXPECT_EQ(service().generate_subscriber_link(subscriber(c.name), c.node, relay("192.0.2.1")), c.expected)
        << c.why;
  }
  // A TLS-WS node with its domain: the TLS-WS parameters.
  EXPECT_EQ(service().generate_subscriber_link(subscriber("a\nb"), tls_ws, relay("192.0.2.1"), "relay.example.com"),
            head + "192.0.2.1:31443?encryption=none&security=tls&sni=relay.example.com&type=ws&host=relay.example.com"
                   "&path=%2Fws#a%0Ab")
      << "one line in the TLS-WS form too";
  EXPECT_EQ(service().generate_subscriber_link(subscriber("张三 1"), tls_ws, relay("192.0.2.1"), "relay.example.com"),
            head + "192.0.2.1:31443?encryption=none&security=tls&sni=relay.example.com&type=ws&host=relay.example.com"
                   "&path=%2Fws#张三 1");
  EXPECT_EQ(service().generate_subscriber_link(subscriber("a"), reality_node(), relay("192.0.2.1"), "ignored.example"),
            head + "192.0.2.1:31443" + fixed + "&sni=www.apple.com&fp=chrome&pbk=" + kPbk +
                "&sid=6ba85179e30d4fc2&type=tcp#a")
      << "a Reality node ignores a domain";
  // As in node links, the IPv6 address needs brackets to set it apart from the port.
  EXPECT_EQ(service().generate_subscriber_link(subscriber("a"), reality_node(), relay("2001:db8::1")),
            head + "[2001:db8::1]:31443" + fixed + "&sni=www.apple.com&fp=chrome&pbk=" + kPbk +
                "&sid=6ba85179e30d4fc2&type=tcp#a");
}

// With the node or the server gone there is nothing to connect to; the result is an empty string,
// not an exception.
TEST(SubscriberLink, EmptyWhenNodeOrServerIsMissing) {
  EXPECT_EQ(service().generate_subscriber_link(subscriber("a"), std::nullopt, relay("192.0.2.1")), "");
  EXPECT_EQ(service().generate_subscriber_link(subscriber("a"), reality_node(), std::nullopt), "");
  EXPECT_EQ(service().generate_subscriber_link(subscriber("a"), std::nullopt, std::nullopt), "");
}

// ---- subscription bodies ----------------------------------------------------------

Node with_link(std::optional<std::string> link) {
  Node n;
  n.share_link = std::move(link);
  return n;
}

// Links are joined by single line feeds in node order, with none at the end, and the whole text is
// encoded at once. Absent and empty links are skipped before joining, so they leave no blank line.
TEST(SubscriptionBody, JoinsNonEmptyLinksInOrder) {
  struct Case {
    const char* why;
    std::vector<Node> nodes;
    std::string decoded;
  };
  const Case cases[] = {
      {"no nodes", {}, ""},
      {"no links", {with_link(std::nullopt), with_link("")}, ""},
      {"one of two has a link: no line feed", {with_link("vless://a#1"), with_link(std::nullopt)}, "vless://a#1"},
      {"order kept, empty links skipped, none after the last",
       {with_link("vless://b#中"), with_link(""), with_link("vless://a#2"), with_link(std::nullopt),
        with_link("vless://c")},
       "vless://b#中\nvless://a#2\nvless://c"},
  };
  for (const auto& c : cases) {
    const std::string body = LinkService::generate_subscribe_content(c.nodes);
    EXPECT_EQ(body, security::base64_encode(c.decoded)) << c.why;
    // An empty text gets its own check: the body must be empty too, without padding.
    if (c.decoded.empty()) {
      EXPECT_EQ(body, "") << c.why;
    } else {
      EXPECT_EQ(security::base64_decode(body), c.decoded) << c.why << ": standard padded base64";
    }
  }
  // Known value, so the alphabet and padding are pinned independently.
  EXPECT_EQ(LinkService::generate_subscribe_content({with_link("ab?"), with_link("~")}), "YWI/Cn4=");
}

}  // namespace
}  // namespace velmora
