#pragma once
// The SOCKS5 connectivity test, spoken byte by byte over a plain TCP socket
// (RFC 1928 method negotiation, RFC 1929 user name/password, CONNECT by
// domain name) so that each way a proxy can fail gets a message of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check_results.hpp"

namespace velmora::socks5 {

inline constexpr std::string_view MSG_CONNECTED = "连接成功（认证通过）";
inline constexpr std::string_view MSG_EXIT_LIMITED = "认证成功（出口可能受限）";
inline constexpr std::string_view MSG_TIMEOUT = "连接超时";
inline constexpr std::string_view MSG_REFUSED = "连接被拒绝：端口可能未开放";
inline constexpr std::string_view MSG_INVALID_REPLY = "代理响应无效";
inline constexpr std::string_view MSG_AUTH_FAILED = "认证失败：用户名或密码错误";
inline constexpr std::string_view MSG_NO_METHOD = "代理拒绝连接：无可用认证方式";
inline constexpr std::string_view MSG_AUTH_REQUIRED = "代理需要用户名密码认证";
inline constexpr std::string_view MSG_FAILED_PREFIX = "测试失败: ";

// Port of every test destination.
inline constexpr std::uint16_t TEST_PORT = 80;

// Credentials count only when both parts are non-empty.
bool has_credentials(const std::optional<std::string>& username, const std::optional<std::string>& password);

// 05 02 00 02 with credentials, else 05 01 00.
std::string greeting(bool with_credentials);

// The RFC 1929 request; nothing when a part is longer than 255 bytes.
std::optional<std::string> auth_request(std::string_view username, std::string_view password);

// CONNECT to a domain name; nothing when the name is empty or longer than 255 bytes.
std::optional<std::string> connect_request(std::string_view host, std::uint16_t port);

struct ProbeRequest {
  std::string host;
  int port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  int timeout_seconds = 15;  // bounds each connect, send and receive separately
  std::vector<std::string> test_hosts;
};

// Runs the whole test. Blocking, stateless, safe on any thread; never throws
// for network faults. Error texts never contain the credentials.
TestResult probe(const ProbeRequest& request);

}  // namespace velmora::socks5
