// The Clash document of LinkService: exact text for typical nodes, and what
// real YAML readers (PyYAML for YAML 1.1, ruamel.yaml for YAML 1.2) make of
// it when names and short ids are hostile.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/link_service.hpp"
#include "support/temp_dir.hpp"

#ifndef VELMORA_TEST_DATA_DIR
#error "VELMORA_TEST_DATA_DIR must name the tests/data directory"
#endif

namespace velmora {
namespace {

using nlohmann::json;

// The host given here is what a Reality proxy gets as servername when its node has no target or an
// empty one; the fallback test below relies on this value.
const LinkService kService("www.microsoft.com");

// Builds a complete Reality node. The share link's text appears nowhere in the document, but a
// node whose link is missing or empty is left out, so it has to be set. The part of reality_dest
// before the port becomes the servername.
NodeWithServer reality(std::string name, std::optional<std::string> short_id, std::int64_t port = 443) {
  NodeWithServer n;
  n.node.name = std::move(name);
  n.node.protocol = NodeProtocol::VLESS_REALITY;
  n.node.listen_port = port;
  n.node.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.node.reality_dest = "www.apple.com:443";
  n.node.reality_public_key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA";
  n.node.reality_short_id = std::move(short_id);
  n.node.share_link = "vless://present";
  n.server_ip = "203.0.113.10";
  return n;
}

NodeWithServer tls_ws(std::string name) {
  NodeWithServer n;
  n.node.name = std::move(name);
  n.node.protocol = NodeProtocol::VLESS_TLS_WS;
  n.node.listen_port = 8443;
  n.node.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // A Reality target and key on a TLS-WS node must leave no trace in the output, and the expected
  // documents show none.
  n.node.reality_dest = "ignored.example.com:443";
  n.node.reality_public_key = "ignored";
  n.node.share_link = "vless://present";
  n.server_ip = "198.51.100.7";
  return n;
}

// Five nodes go in and three proxies come out, in input order: the two without a usable share link
// drop out of both the list and the group. A TLS-WS node without a domain has no servername or
// ws-opts and its network is tcp; with one it is ws, and the domain is both servername and Host
// header.
TEST(ClashConfig, RealityAndTlsWsNodes) {
  NodeWithServer no_link = reality("never listed", "ab");
  no_link.node.share_link = "";
  NodeWithServer null_link = reality("never listed either", "ab");
  null_link.node.share_link.reset();
  NodeWithServer with_domain = tls_ws("WS 域名");
  with_domain.tls_domain = "relay.example.com";
  const std::vector<NodeWithServer> nodes = {reality("香港 01", "6ba85179e30d4fc2"), no_link, tls_ws("WS 节点"),
                                             null_link, with_domain};
  EXPECT_EQ(kService.generate_clash_config(nodes),
            R"(proxies:
- client-fingerprint: chrome
  flow: xtls-rprx-vision
  name: 香港 01
  network: tcp
  port: 443
  reality-opts:
    public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA
    short-id: 6ba85179e30d4fc2
  server: 203.0.113.10
  servername: www.apple.com
  tls: true
  type: vless
  uuid: b831381d-6324-4d53-ad4f-8cda48b30811
- name: WS 节点
  network: tcp
  port: 8443
  server: 198.51.100.7
  tls: true
  type: vless
  uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0
- name: WS 域名
  network: ws
  port: 8443
  server: 198.51.100.7
  servername: relay.example.com
  tls: true
  type: vless
  uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0
  ws-opts:
    headers:
      Host: relay.example.com
    path: /ws
proxy-groups:
- name: TikTok节点
  proxies:
  - 香港 01
  - WS 节点
  - WS 域名
  type: select
rules:
- MATCH,TikTok节点
)");
}

TEST(ClashConfig, NoNodesStillHasTheGroupAndRule) {
  NodeWithServer no_link = tls_ws("x");
  // The unlisted node must give the same text as no node at all. The empty lists are written as []
  // because a key with nothing after it would read as null.
  no_link.node.share_link.reset();
  const std::string expected = R"(proxies: []
proxy-groups:
- name: TikTok节点
  proxies: []
  type: select
rules:
- MATCH,TikTok节点
)";
  EXPECT_EQ(kService.generate_clash_config({}), expected);
  EXPECT_EQ(kService.generate_clash_config({no_link}), expected);
}

TEST(ClashConfig, FallbacksAndQuotedValues) {
  // Missing server row, missing Reality target and key, numeric short id,
  // target without a port, and a group name that needs quoting.
  NodeWithServer bare = reality("12345678", "0912345678901234", 65535);
  // An absent address is written as an empty string, while an absent key or short id becomes null;
  // an empty short id stays ''.
  bare.server_ip.reset();
  bare.node.reality_dest.reset();
  bare.node.reality_public_key.reset();
  NodeWithServer empty_dest = reality("yes", "", 1);
  empty_dest.node.reality_dest = "";
  NodeWithServer no_port = reality("n", std::nullopt, 2);
  no_port.node.reality_dest = "bare.example.com";
  // The names 12345678, yes and n are quoted because a YAML reader could take them for a number or
  // booleans. The group name holds ": " and " #", so both the name and the rule that ends in it
  // are quoted as a whole.
  EXPECT_EQ(kService.generate_clash_config({bare, empty_dest, no_port}, "组: #1"),
            R"(proxies:
- client-fingerprint: chrome
  flow: xtls-rprx-vision
  name: '12345678'
  network: tcp
  port: 65535
  reality-opts:
    public-key: null
    short-id: '0912345678901234'
  server: ''
  servername: www.microsoft.com
  tls: true
  type: vless
  uuid: b831381d-6324-4d53-ad4f-8cda48b30811
- client-fingerprint: chrome
  flow: xtls-rprx-vision
  name: 'yes'
  network: tcp
  port: 1
  reality-opts:
    public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA
    short-id: ''
  server: 203.0.113.10
  servername: www.microsoft.com
  tls: true
  type: vless
  uuid: b831381d-6324-4d53-ad4f-8cda48b30811
- client-fingerprint: chrome
  flow: xtls-rprx-vision
  name: 'n'
  network: tcp
  port: 2
  reality-opts:
    public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA
    short-id: null
  server: 203.0.113.10
  servername: bare.example.com
  tls: true
  type: vless
  uuid: b831381d-6324-4d53-ad4f-8cda48b30811
proxy-groups:
- name: '组: #1'
  proxies:
  - '12345678'
  - 'yes'
  - 'n'
  type: select
rules:
- 'MATCH,组: #1'
)");
}

// ---- real parsers ----------------------------------------------------------------

// Both readers' view of a document, from tests/data/links/yaml_readback.py
// under Debian's python3 (python3-yaml, python3-ruamel.yaml).
json read_back(const std::string& yaml) {
  // The document goes through a file to the script, whose standard output is one JSON object with
  // an entry per reader; the tests look up "pyyaml" and "ruamel" in it.
  test::TempDir dir;
  const auto file = dir.path() / "clash.yaml";
  test::write_file(file, yaml);
  const std::string script = std::string(VELMORA_TEST_DATA_DIR) + "/links/yaml_readback.py";
  // -B keeps Python from writing byte-code files next to the script.
  const std::string command = "/usr/bin/python3 -B '" + script + "' '" + file.string() + "'";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start python3");
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The loop above has read to the end of the output, so the script is not stuck on a full pipe
  // while pclose waits for it. A non-zero status is raised together with the output collected so
  // far.
  if (pclose(pipe) != 0) throw std::runtime_error("yaml_readback.py failed: " + output);
  return json::parse(output);
}

// One hostile string with what both readers must return for it. Rows depend on each other through
// the proxy names: a text equal to another row's text, or to another text plus " 2", would be
// renamed and break the expected names.
struct Hostile {
  std::string text;
  std::string read_back;  // what a reader must see; the text itself when empty
  // The names of the two proxies made of it, when not the text and the text
  // with " 2" (each text names a Reality and a TLS-WS proxy).
  std::string first_name{}, second_name{};
};

const Hostile kHostile[] = {
    {"plain name", ""},
    {"it's \"quoted\"", ""},
    {"'", ""},
    {"\"", ""},
    {"#hash", ""},
    {"x #y", ""},
    {"a#b", ""},
    {"key: value", ""},
    {"ends:", ""},
    {"-lead", ""},
    {"- item", ""},
    {"-", ""},
    {"line\nbreak", ""},
    {"crlf\r\n", ""},
    {"tab\there", ""},
    {"\ttab first", ""},
    {"emoji 😀🇭🇰", ""},
    {"null", ""},
    {"~", ""},
    {"true", ""},
    {"yes", ""},
    {"on", ""},
    {"y", ""},
    {"0912345678901234", ""},
    {"1234e56789012345", ""},
    {"12345678", ""},
    {"1.5", ""},
    {".inf", ""},
    {"0x1F", ""},
    {"0o17", ""},
    {"1_000", ""},
    {"2024-01-31", ""},
    {"2001-12-14 21:59:43.10 -5", ""},
    {"12:30", ""},
    {"+1", ""},
    {"-.5", ""},
    {"+_", ""},
    {"<<", ""},
    {"=", ""},
    {"@x", ""},
    {"*x", ""},
    {"&x", ""},
    {"!x", ""},
    {"%x", ""},
    {"`x", ""},
    {"|", ""},
    {">", ""},
    {"? x", ""},
    {"?x", ""},
    {":x", ""},
    {"[a, b]", ""},
    {"{a: b}", ""},
    {"---", ""},
    {"...", ""},
    {"trailing ", ""},
    {" leading", ""},
    {" ", ""},
    {"back\\slash \\n", ""},
    {"nbsp\xc2\xa0inside", ""},
    {"nel\xc2\x85sep\xe2\x80\xa8par\xe2\x80\xa9", ""},
    {"bom\xef\xbb\xbf", ""},
    {std::string("ctl\x01\x1b\x7f\0", 7), ""},
    {"2001:db8::1", ""},
    {"1:2:3:4:5:6:7:8", ""},
    {"中文: 节点 #1", ""},
    {"bad\xff utf8", "bad\xef\xbf\xbd utf8"},
    {"DIRECT", "", "DIRECT 2", "DIRECT 3"},
    {"REJECT", "", "REJECT 2", "REJECT 3"},
};

// An empty read_back means the text comes back unchanged, so a row cannot use it to expect an
// empty string.
std::string expected_text(const Hostile& h) { return h.read_back.empty() ? h.text : h.read_back; }

// Puts each text into five fields of a Reality node and into the name of a TLS-WS node, then
// compares what both readers see with JSON built alongside. JSON equality is strict about types,
// so a short id read as a number, or a port read as text, fails.
TEST(ClashConfigParsed, HostileNamesAndShortIdsReadBackAsWritten) {
  std::vector<NodeWithServer> nodes;
  json proxies = json::array();
  json names = json::array();
  std::int64_t port = 1;
  for (const auto& h : kHostile) {
    // Runs 7, 49, 343 and so on, so neighbouring Reality proxies have different ports and a mix-up
    // shows. A product of odd numbers stays odd modulo 65536, so the port is never 0.
    port = port * 7 % 65536;
    NodeWithServer n = reality(h.text, h.text, port);
    n.server_ip = h.text;
    n.node.uuid = h.text;
    n.node.reality_public_key = h.text;
    nodes.push_back(n);
    // Same text as the node before it, so this proxy's name is already taken and gets " 2".
    nodes.push_back(tls_ws(h.text));
    const std::string text = expected_text(h);
    const std::string first = h.first_name.empty() ? text : h.first_name;
    const std::string second = h.second_name.empty() ? text + " 2" : h.second_name;
    proxies.push_back({{"client-fingerprint", "chrome"},
                       {"flow", "xtls-rprx-vision"},
                       {"name", first},
                       {"network", "tcp"},
                       {"port", port},
                       {"reality-opts", {{"public-key", text}, {"short-id", text}}},
                       {"server", text},
                       {"servername", "www.apple.com"},
                       {"tls", true},
                       {"type", "vless"},
                       {"uuid", text}});
    proxies.push_back({{"name", second},
                       {"network", "tcp"},
                       {"port", 8443},
                       {"server", "198.51.100.7"},
                       {"tls", true},
                       {"type", "vless"},
                       {"uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}});
    names.push_back(first);
    names.push_back(second);
  }
  // Line break, quotes, a colon, # and a dash at a line start in one name; it must survive both as
  // the group name and after "MATCH," in the rule.
  const std::string group = "组 #1: 'x'\n- \"y\"";
  const json expected = {
      {"proxies", proxies},
      {"proxy-groups", json::array({{{"name", group}, {"proxies", names}, {"type", "select"}}})},
      {"rules", json::array({"MATCH," + group})},
  };

  const std::string yaml = kService.generate_clash_config(nodes, group);
  const json answer = read_back(yaml);
  for (const char* reader : {"pyyaml", "ruamel"}) {
    SCOPED_TRACE(reader);
    ASSERT_TRUE(answer.contains(reader));
    const json& got = answer.at(reader);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    // Stops here on a mismatch, since the loop below indexes the reader's list by the expected
    // size.
    ASSERT_EQ(got.at("proxies").size(), proxies.size());
    // Per proxy first, so a failure names the offending value.
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      EXPECT_EQ(got.at("proxies").at(i), proxies.at(i)) << got.at("proxies").at(i).dump();
    }
    EXPECT_EQ(got.at("proxy-groups"), expected.at("proxy-groups"));
    EXPECT_EQ(got.at("rules"), expected.at("rules"));
    EXPECT_EQ(got.size(), expected.size());
  }
}

// Clash refuses a document with two proxies of one name, or a proxy named
// like a group, and reads a built-in policy's name (in any letter case) as
// that policy: such a proxy takes the first free " 2", " 3"...
TEST(ClashConfigParsed, ProxyNamesAreUniqueAndNeverAPolicy) {
  // A node without a link reserves no name: "香港 3" stays free and goes to the second 香港.
  NodeWithServer no_link = reality("香港 3", "ab");
  no_link.node.share_link.reset();
  // Names are settled in list order, without looking ahead. The second 香港 finds "香港 2" taken and
  // becomes "香港 3", the third "香港 4". DIRECT takes "DIRECT 2", so the later node of that name
  // becomes "DIRECT 2 2": the suffix is added to the whole name, not counted up. Policy names
  // match in any letter case, but hk and HK are two different names.
  const std::vector<std::pair<std::string, std::string>> given_and_written = {
      {"香港 2", "香港 2"},
      {"香港", "香港"},
      {"香港", "香港 3"},
      {"香港", "香港 4"},
      {"DIRECT", "DIRECT 2"},
      {"direct", "direct 2"},
      {"Reject", "Reject 2"},
      {"REJECT-DROP", "REJECT-DROP 2"},
      {"pass", "pass 2"},
      {"GLOBAL", "GLOBAL 2"},
      {"Compatible", "Compatible 2"},
      {"DIRECT 2", "DIRECT 2 2"},
      {"组", "组 2"},
      {"DIRECTLY", "DIRECTLY"},
      {"hk", "hk"},
      {"HK", "HK"},
  };
  std::vector<NodeWithServer> nodes = {no_link};
  json written = json::array();
  for (const auto& [given, name] : given_and_written) {
    nodes.push_back(reality(given, "ab"));
    written.push_back(name);
  }
  const json answer = read_back(kService.generate_clash_config(nodes, "组"));
  for (const char* reader : {"pyyaml", "ruamel"}) {
    SCOPED_TRACE(reader);
    const json& got = answer.at(reader);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    json names = json::array();
    for (const json& proxy : got.at("proxies")) names.push_back(proxy.at("name"));
    EXPECT_EQ(names, written);
    EXPECT_EQ(got.at("proxy-groups").at(0).at("proxies"), written) << "the group names them as written";
    EXPECT_EQ(got.at("proxy-groups").at(0).at("name"), "组");
  }
}

// A group name with bytes that are not UTF-8 is written in its valid form;
// a proxy of that name must still not take it.
TEST(ClashConfigParsed, AProxyNeverTakesTheGroupsNameAsWritten) {
  const std::string group = "组\xff";
  const json got = read_back(kService.generate_clash_config({reality(group, "ab")}, group)).at("pyyaml");
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got.at("proxy-groups").at(0).at("name"), "组\uFFFD");
  // Node and group both start as 组 and the byte FF, which is written as U+FFFD; the group keeps
  // that name, so the proxy has to move on to " 2".
  EXPECT_EQ(got.at("proxies").at(0).at("name"), "组\uFFFD 2");
}

TEST(ClashConfigParsed, EmptyDocumentReadsBack) {
  const json answer = read_back(kService.generate_clash_config({}, "g"));
  const json expected = {
      {"proxies", json::array()},
      {"proxy-groups", json::array({{{"name", "g"}, {"proxies", json::array()}, {"type", "select"}}})},
      {"rules", json::array({"MATCH,g"})},
  };
  EXPECT_EQ(answer.at("pyyaml"), expected);
  EXPECT_EQ(answer.at("ruamel"), expected);
}

}  // namespace
}  // namespace velmora
