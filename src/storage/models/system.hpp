/*
 * Gives three tables the struct and column list that the repository templates need to read and
 * write a row. Each struct carries just the time stamps its table has. insert and update test for
 * created_at and updated_at at compile time, so a struct without one of them still compiles and
 * that stamp is skipped.
 */
#pragma once
// Tables that are kept for existing installations; nothing reads or writes them.
#include <cstdint>
#include <optional>
#include <string>

#include "core/datetime.hpp"
#include "storage/column.hpp"
#include "domain/enums.hpp"

namespace velmora {

struct OperationLog {
  std::int64_t id = 0;
  LogAction action = LogAction::CREATE;
  LogTargetType target_type = LogTargetType::SYSTEM;
  // An entry can name a row that has since been deleted: the schema puts no foreign key on this
  // column.
  std::optional<std::int64_t> target_id;
  std::optional<std::string> target_name;
  std::optional<std::string> detail;
  std::optional<std::string> ip_address;
  DateTime created_at;
};

struct SystemNotice {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::string notice_type = "info";
  bool is_force = false;
  bool is_active = true;
  std::optional<DateTime> start_at;
  std::optional<DateTime> end_at;
  DateTime created_at;
};

struct SystemConfig {
  std::int64_t id = 0;
  // Unique through ix_system_config_key, so inserting a second row with the same key fails.
  std::string key;
  std::string value;
  std::optional<std::string> description;
  DateTime updated_at;
};

template <> struct Table<OperationLog> {
  static constexpr const char* name = "operation_logs";
  static constexpr auto columns() {
    using R = OperationLog;
    return std::tuple{col("id", &R::id), col("action", &R::action), col("target_type", &R::target_type),
                      col("target_id", &R::target_id), col("target_name", &R::target_name),
                      col("detail", &R::detail), col("ip_address", &R::ip_address),
                      col("created_at", &R::created_at)};
  }
};

template <> struct Table<SystemNotice> {
  static constexpr const char* name = "system_notices";
  static constexpr auto columns() {
    using R = SystemNotice;
    return std::tuple{col("id", &R::id), col("title", &R::title), col("content", &R::content),
                      col("notice_type", &R::notice_type), col("is_force", &R::is_force),
                      col("is_active", &R::is_active), col("start_at", &R::start_at),
                      col("end_at", &R::end_at), col("created_at", &R::created_at)};
  }
};

template <> struct Table<SystemConfig> {
  static constexpr const char* name = "system_config";
  static constexpr auto columns() {
    using R = SystemConfig;
    // The quotes are part of the column name because KEY is an SQL keyword and the name is spliced
    // into each statement as written: the SELECT list begins id, "key", value.
    return std::tuple{col("id", &R::id), col("\"key\"", &R::key), col("value", &R::value),
                      col("description", &R::description), col("updated_at", &R::updated_at)};
  }
};

}  // namespace velmora
