/*
 * Ties a row of the socks5_proxies table to a struct and its column list, from which the
 * repository templates make their SELECT, INSERT and UPDATE statements.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/datetime.hpp"
#include "security/secret.hpp"
#include "storage/column.hpp"
#include "domain/enums.hpp"

namespace velmora {

// A SOCKS5 exit proxy; password holds a stored-secret token.
struct Socks5Proxy {
  // Nodes name this id in socks5_id, and the schema deletes those nodes along with the proxy.
  std::int64_t id = 0;
  std::optional<std::int64_t> customer_id;
  std::string ip;
  std::int64_t port = 0;
  std::optional<std::string> username;
  // An empty optional is stored as null and read back as empty, so a proxy without a password
  // stays distinct from one holding a token.
  std::optional<SealedSecret> password;
  std::optional<std::string> region;
  Socks5Status status = Socks5Status::UNKNOWN;
  std::optional<std::int64_t> latency;
  std::optional<DateTime> last_check;
  std::optional<std::string> remark;
  DateTime created_at;
  DateTime updated_at;
};

template <> struct Table<Socks5Proxy> {
  static constexpr const char* name = "socks5_proxies";
  static constexpr auto columns() {
    using R = Socks5Proxy;
    return std::tuple{col("id", &R::id), col("customer_id", &R::customer_id), col("ip", &R::ip),
                      col("port", &R::port), col("username", &R::username),
                      col("password", &R::password), col("region", &R::region),
                      col("status", &R::status), col("latency", &R::latency),
                      col("last_check", &R::last_check), col("remark", &R::remark),
                      col("created_at", &R::created_at), col("updated_at", &R::updated_at)};
  }
};

}  // namespace velmora
