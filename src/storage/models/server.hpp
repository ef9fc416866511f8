/*
 * Ties a row of the servers table to a struct with its column list, which the repository templates
 * walk in order to build SQL, bind and read.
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

// A relay server.
struct Server {
  std::int64_t id = 0;
  // Cleared to null by the schema when the customer is deleted; the server row stays.
  std::optional<std::int64_t> customer_id;
  std::string name;
  std::string ip;
  std::int64_t ssh_port = 22;
  std::string ssh_user = "root";
  // Not optional because the column is NOT NULL; the repository stores its token() text and
  // rebuilds it from that text on reading.
  SealedSecret ssh_password;
  std::optional<std::string> region;
  ServerStatus status = ServerStatus::UNKNOWN;
  bool is_own = false;
  std::optional<DateTime> last_check;
  DateTime created_at;
  DateTime updated_at;
};

template <> struct Table<Server> {
  static constexpr const char* name = "servers";
  static constexpr auto columns() {
    using R = Server;
    return std::tuple{col("id", &R::id), col("customer_id", &R::customer_id), col("name", &R::name),
                      col("ip", &R::ip), col("ssh_port", &R::ssh_port), col("ssh_user", &R::ssh_user),
                      col("ssh_password", &R::ssh_password), col("region", &R::region),
                      col("status", &R::status), col("is_own", &R::is_own),
                      col("last_check", &R::last_check), col("created_at", &R::created_at),
                      col("updated_at", &R::updated_at)};
  }
};

}  // namespace velmora
