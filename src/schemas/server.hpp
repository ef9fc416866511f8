/*
 * Describes the JSON for creating, updating, listing, parsing and initialising servers, one struct
 * per shape, each with a field table that record.hpp walks. When parse_record() fills one, it
 * checks a field's type, then its rules, and gathers the problems in Errors. The record comes back
 * even when problems were found, so call raise_if_any() before using it. When to_json() writes
 * one, keys follow the table's order, and neither the rules nor the required flag play a part.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "schemas/record.hpp"

namespace velmora::schema {

struct ServerCreate {
  std::string name;
  std::string ip;
  std::int64_t ssh_port = 22;
  std::string ssh_user = "root";
  std::string ssh_password;
  std::optional<std::string> region;
  bool is_own = false;
  std::optional<std::int64_t> customer_id;
  static constexpr auto fields() {
    using R = ServerCreate;
    // Name length is counted in code points, not bytes. ip and ssh_password must be present, but
    // no length rule applies to them.
    return std::tuple{req("name", &R::name).min_length(1).max_length(100), req("ip", &R::ip),
                      opt("ssh_port", &R::ssh_port).ge(1).le(65535), opt("ssh_user", &R::ssh_user),
                      req("ssh_password", &R::ssh_password), opt("region", &R::region),
                      opt("is_own", &R::is_own), opt("customer_id", &R::customer_id)};
  }
};

// The customer of a server is fixed at creation.
struct ServerUpdate {
  // Three cases stay apart: {} leaves set false, {"region": null} sets it with an empty value,
  // {"region": "x"} sets it with the text. set turns true before the value is parsed, so a field
  // that failed has it too.
  Patch<std::optional<std::string>> name;
  Patch<std::optional<std::string>> ip;
  Patch<std::optional<std::int64_t>> ssh_port;
  Patch<std::optional<std::string>> ssh_user;
  Patch<std::optional<std::string>> ssh_password;
  Patch<std::optional<std::string>> region;
  Patch<std::optional<bool>> is_own;
  static constexpr auto fields() {
    using R = ServerUpdate;
    // Rules run only on a value that was sent and is not null: a null name passes, while "" fails
    // min_length. Only listed names are looked up, so a customer_id in the request is skipped
    // without an error.
    return std::tuple{opt("name", &R::name).min_length(1).max_length(100), opt("ip", &R::ip),
                      opt("ssh_port", &R::ssh_port).ge(1).le(65535), opt("ssh_user", &R::ssh_user),
                      opt("ssh_password", &R::ssh_password), opt("region", &R::region), opt("is_own", &R::is_own)};
  }
};

struct ServerListQuery {
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::string> keyword;
  std::optional<std::int64_t> customer_id;
  std::optional<bool> is_own;
  // Rows to skip before the page: page 3 of 20 gives 40. It is never negative once both ge(1)
  // rules have passed.
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    using R = ServerListQuery;
    return std::tuple{opt("page", &R::page).ge(1), opt("page_size", &R::page_size).ge(1).le(100),
                      opt("keyword", &R::keyword), opt("customer_id", &R::customer_id), opt("is_own", &R::is_own)};
  }
};

// Has no member for the SSH password, so to_json() cannot write it. An empty optional still gets
// its key, with null.
struct ServerResponse {
  std::int64_t id = 0;
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> customer_name;
  std::string name;
  std::string ip;
  std::int64_t ssh_port = 22;
  std::string ssh_user;
  std::optional<std::string> region;
  ServerStatus status = ServerStatus::UNKNOWN;
  bool is_own = false;
  std::optional<DateTime> last_check;
  DateTime created_at;
  std::int64_t node_count = 0;
  static constexpr auto fields() {
    using R = ServerResponse;
    return std::tuple{req("id", &R::id),         req("customer_id", &R::customer_id),
                      req("customer_name", &R::customer_name), req("name", &R::name),
                      req("ip", &R::ip),         req("ssh_port", &R::ssh_port),
                      req("ssh_user", &R::ssh_user), req("region", &R::region),
                      req("status", &R::status), req("is_own", &R::is_own),
                      req("last_check", &R::last_check), req("created_at", &R::created_at),
                      req("node_count", &R::node_count)};
  }
};

struct ServerParseResponse {
  std::string ip;
  std::int64_t ssh_port = 22;
  std::string ssh_user;
  std::string ssh_password;
  static constexpr auto fields() {
    using R = ServerParseResponse;
    return std::tuple{req("ip", &R::ip), req("ssh_port", &R::ssh_port), req("ssh_user", &R::ssh_user),
                      req("ssh_password", &R::ssh_password)};
  }
};

struct InitQuery {
  std::optional<std::int64_t> new_ssh_port;
  std::string timezone = "Asia/Shanghai";
  static constexpr auto fields() {
    using R = InitQuery;
    // 0 is accepted here, whereas ssh_port in ServerCreate starts at 1. Absent and null both leave
    // new_ssh_port empty.
    return std::tuple{opt("new_ssh_port", &R::new_ssh_port).ge(0).le(65535), opt("timezone", &R::timezone)};
  }
};

struct InitResultOut {
  std::string step;
  bool success = false;
  std::string message;
  static constexpr auto fields() {
    using R = InitResultOut;
    return std::tuple{req("step", &R::step), req("success", &R::success), req("message", &R::message)};
  }
};

// The counts are plain members, not derived from results; the code that fills the record must keep
// them in step.
struct InitSummary {
  std::vector<InitResultOut> results;
  std::int64_t success_count = 0;
  std::int64_t fail_count = 0;
  static constexpr auto fields() {
    using R = InitSummary;
    return std::tuple{req("results", &R::results), req("success_count", &R::success_count),
                      req("fail_count", &R::fail_count)};
  }
};

}  // namespace velmora::schema
