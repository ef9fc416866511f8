/*
 * Describes the JSON for proxies: creating one or a batch, updating, listing, and turning pasted
 * text into entries. Request shapes carry their limits in the field table, so a record that parsed
 * without errors already has its port within 1 to 65535. Answer shapes mark every field as
 * required, which has no effect on writing: each key appears, with null for an empty optional.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/record.hpp"

namespace velmora::schema {

// Element type of Socks5BatchCreate. It has no customer_id, so one sent inside an item is ignored.
// The port range is repeated in Socks5Create and Socks5Update; change the three together.
struct Socks5Base {
  std::string ip;
  std::int64_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> remark;
  static constexpr auto fields() {
    using R = Socks5Base;
    return std::tuple{req("ip", &R::ip), req("port", &R::port).ge(1).le(65535), opt("username", &R::username),
                      opt("password", &R::password), opt("remark", &R::remark)};
  }
};

struct Socks5Create {
  std::string ip;
  // 0 is only the initial value: the field is required and the lowest port accepted is 1.
  std::int64_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> remark;
  std::optional<std::int64_t> customer_id;
  static constexpr auto fields() {
    using R = Socks5Create;
    return std::tuple{req("ip", &R::ip),          req("port", &R::port).ge(1).le(65535),
                      opt("username", &R::username), opt("password", &R::password),
                      opt("remark", &R::remark),  opt("customer_id", &R::customer_id)};
  }
};

struct Socks5BatchCreate {
  std::optional<std::int64_t> customer_id;
  // A bad element is left out and reported by its index: port 0 in the third item gives a loc
  // ending in "items", 2, "port". Positions here then no longer match the request, so use the list
  // only when no error was recorded. An empty list is accepted.
  std::vector<Socks5Base> items;
  static constexpr auto fields() {
    using R = Socks5BatchCreate;
    return std::tuple{opt("customer_id", &R::customer_id), req("items", &R::items)};
  }
};

// The customer of a proxy is fixed at creation.
struct Socks5Update {
  // Test set first, then the optional: a null remark arrives as set with no value, an absent one
  // as not set. A null port skips the range rule.
  Patch<std::optional<std::string>> ip;
  Patch<std::optional<std::int64_t>> port;
  Patch<std::optional<std::string>> username;
  Patch<std::optional<std::string>> password;
  Patch<std::optional<std::string>> remark;
  static constexpr auto fields() {
    using R = Socks5Update;
    return std::tuple{opt("ip", &R::ip), opt("port", &R::port).ge(1).le(65535), opt("username", &R::username),
                      opt("password", &R::password), opt("remark", &R::remark)};
  }
};

struct Socks5ListQuery {
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::string> keyword;
  std::optional<std::int64_t> customer_id;
  // Read as plain text, not as Socks5Status, so an unknown word gives no 422 entry at this stage.
  std::optional<std::string> status;
  // With the defaults, page 1 gives 0 and page 2 gives 20.
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    using R = Socks5ListQuery;
    return std::tuple{opt("page", &R::page).ge(1), opt("page_size", &R::page_size).ge(1).le(100),
                      opt("keyword", &R::keyword), opt("customer_id", &R::customer_id), opt("status", &R::status)};
  }
};

// Leaves out the password, unlike Socks5ParseItemOut, which returns the one it holds.
struct Socks5Response {
  std::int64_t id = 0;
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> customer_name;
  std::string ip;
  std::int64_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> region;
  Socks5Status status = Socks5Status::UNKNOWN;
  std::optional<std::int64_t> latency;
  std::optional<DateTime> last_check;
  std::optional<std::string> remark;
  DateTime created_at;
  std::int64_t node_count = 0;
  static constexpr auto fields() {
    using R = Socks5Response;
    return std::tuple{req("id", &R::id),           req("customer_id", &R::customer_id),
                      req("customer_name", &R::customer_name), req("ip", &R::ip),
                      req("port", &R::port),       req("username", &R::username),
                      req("region", &R::region),   req("status", &R::status),
                      req("latency", &R::latency), req("last_check", &R::last_check),
                      req("remark", &R::remark),   req("created_at", &R::created_at),
                      req("node_count", &R::node_count)};
  }
};

struct ParseRequest {
  std::string text;
  static constexpr auto fields() { return std::tuple{req("text", &ParseRequest::text)}; }
};

struct Socks5ParseItemOut {
  std::string ip;
  std::int64_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string raw;
  static constexpr auto fields() {
    using R = Socks5ParseItemOut;
    // The port has no range rule here, and to_json() would not apply one; the value goes out as it
    // was filled in.
    return std::tuple{req("ip", &R::ip), req("port", &R::port), req("username", &R::username),
                      req("password", &R::password), req("raw", &R::raw)};
  }
};

// Nothing ties success_count to the size of items; both counts must be set by the code that fills
// the record.
struct Socks5ParseResponse {
  std::vector<Socks5ParseItemOut> items;
  std::int64_t success_count = 0;
  std::int64_t fail_count = 0;
  static constexpr auto fields() {
    using R = Socks5ParseResponse;
    return std::tuple{req("items", &R::items), req("success_count", &R::success_count),
                      req("fail_count", &R::fail_count)};
  }
};

}  // namespace velmora::schema
