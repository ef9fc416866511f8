/*
 * Feeds free-form text to the parser and compares the fields it extracts, for server logins and
 * for SOCKS5 proxies. Single inputs either give a full result or none, so the tables hold rejected
 * texts beside accepted ones. A batch is taken line by line instead, and bad lines are counted
 * without stopping the good ones. The last test repeats both entry points with very large and
 * binary input.
 */
#include "remote/parser_service.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct ServerCase {
  const char* text;
  std::optional<ServerParseResult> want;
};

TEST(ParserService, ServerForms) {
  // Wraps the fields in an optional so that a row can hold either a result or std::nullopt, which
  // means the text must be rejected.
  auto r = [](const char* ip, std::int64_t port, const char* user, const char* pw) {
    return std::optional<ServerParseResult>(ServerParseResult{ip, port, user, pw});
  };
  const ServerCase cases[] = {
      {"IP: 1.2.3.4", r("1.2.3.4", 22, "root", "")},
      {"  ip：1.2.3.4  ", r("1.2.3.4", 22, "root", "")},
      {"IP：1.2.3.4\nSSH端口：2222\n用户名：admin\n密码：p@ss:w0rd", r("1.2.3.4", 2222, "admin", "p@ss:w0rd")},
      {"Password: s3cret Username: ubuntu ssh_port 2200 ip 10.0.0.1", r("10.0.0.1", 2200, "ubuntu", "s3cret")},
      {"IP: 1.2.3.4 8080 9090", r("1.2.3.4", 22, "root", "")},
      {"server ip: 999.1.1.1\nssh_user: deploy\npass\t\tx", r("999.1.1.1", 22, "deploy", "x")},
      {"1.2.3.4:22:root:pa:ss", r("1.2.3.4", 22, "root:pa", "ss")},
      {"1.2.3.4:2222:admin:secret", r("1.2.3.4", 2222, "admin", "secret")},
      {"1.2.3.4 root secret", r("1.2.3.4", 22, "root", "secret")},
      {"1.2.3.4\nroot\nsecret", r("1.2.3.4", 22, "root", "secret")},
      {"1.2.3.4\r\n", r("1.2.3.4", 22, "root", "")},
      {"1.2.3.4 root", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"   \n\t", std::nullopt},
      {"hello world", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParserService::parse_server_info(c.text);
    // ASSERT ends the test on a mismatch, so past the next line both optionals hold a value and
    // may be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->ip, c.want->ip) << c.text;
    EXPECT_EQ(got->ssh_port, c.want->ssh_port) << c.text;
    EXPECT_EQ(got->ssh_user, c.want->ssh_user) << c.text;
    EXPECT_EQ(got->ssh_password, c.want->ssh_password) << c.text;
  }
}

TEST(ParserService, Socks5Lines) {
  struct Case {
    const char* line;
    bool ok;
    const char* ip;
    std::int64_t port;
    std::optional<std::string> user, pass;
  };
  const Case cases[] = {
      {"socks5://u:p@1.2.3.4:1080", true, "1.2.3.4", 1080, "u", "p"},
      {"SOCKS://1.2.3.4:1080", true, "1.2.3.4", 1080, std::nullopt, std::nullopt},
      {"socks5://us:er:pw@x@1.2.3.4:1080", true, "1.2.3.4", 1080, "us:er", "pw@x"},
      {"socks5h://1.2.3.4:1080", false, "", 0, {}, {}},
      {"socks5://1.2.3.4:1080/", false, "", 0, {}, {}},
      {"socks5://:p@1.2.3.4:1080", false, "", 0, {}, {}},
      {"socks5://u:@1.2.3.4:1080", false, "", 0, {}, {}},
      {"socks5://u p:x@1.2.3.4:1080", false, "", 0, {}, {}},
      {"1.2.3.4:1080:user:pa:ss", true, "1.2.3.4", 1080, "user:pa", "ss"},
      {"1.2.3.4:99999", true, "1.2.3.4", 99999, std::nullopt, std::nullopt},
      {"  1.2.3.4:1080\r", true, "1.2.3.4", 1080, std::nullopt, std::nullopt},
      {"1.2.3.4:1080:user", false, "", 0, {}, {}},
      {"1.2.3.4", false, "", 0, {}, {}},
      {"1.2.3.4:123456789012345678901234", false, "", 0, {}, {}},
  };
  for (const Case& c : cases) {
    auto got = ParserService::_parse_single_socks5(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->ip, c.ip) << c.line;
    EXPECT_EQ(got->port, c.port) << c.line;
    EXPECT_EQ(got->username, c.user) << c.line;
    EXPECT_EQ(got->password, c.pass) << c.line;
  }
}

TEST(ParserService, Socks5Batches) {
  // Blank lines count neither as success nor as failure, so "not a proxy" is the single failure.
  // raw keeps the line without its carriage return.
  auto r = ParserService::parse_socks5_info("\r\n1.2.3.4:1080\r\nnot a proxy\r\n\r\nsocks5://a:b@5.6.7.8:9\n9.9.9.9:1:u:p\n");
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.success_count, 3);
  EXPECT_EQ(r.fail_count, 1);
  EXPECT_EQ(r.items[0].raw, "1.2.3.4:1080");
  EXPECT_EQ(r.items[1].raw, "socks5://a:b@5.6.7.8:9");
  auto empty = ParserService::parse_socks5_info(" \n\t\n");
  EXPECT_EQ(empty.items.size(), 0u);
  EXPECT_EQ(empty.fail_count, 0);
}

TEST(ParserService, HugeAndBinaryInput) {
  std::string big(1 << 20, ':');
  big += "IP";
  EXPECT_FALSE(ParserService::parse_server_info(big));
  std::string labels;
  // About 2.2 million characters of labels with no address after any of them.
  for (int i = 0; i < 100000; ++i) labels += "IP: port: user: pass: ";
  EXPECT_FALSE(ParserService::parse_server_info(labels));
  std::string binary;
  // Each of the 256 byte values appears 16 times, zero bytes and line feeds included.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i % 256);
  EXPECT_FALSE(ParserService::parse_server_info(binary));
  // The binary part breaks into several lines of its own, so just the success count is compared:
  // the one proxy at the very end must still be found.
  auto r = ParserService::parse_socks5_info(binary + "\n" + std::string(1 << 20, '\n') + "1.2.3.4:1");
  EXPECT_EQ(r.success_count, 1);
}

}  // namespace
}  // namespace velmora
