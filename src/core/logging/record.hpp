#pragma once
// One log record: what every handler receives, formatted by each in its own
// layout. The record is never changed after creation, so the console's
// colouring cannot leak into the files.
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/datetime.hpp"
#include "core/logging/level.hpp"

namespace velmora::logging {

// What is known of an exception attached to a record. C++ keeps no stack of
// the throw, so `traceback` renders the exception chain (nested exceptions
// included) and where it was logged.
struct ExceptionInfo {
  std::optional<std::string> type;
  std::optional<std::string> message;
  std::vector<std::string> traceback;
};

struct LogRecord {
  DateTime created;
  Level level = Level::kInfo;
  std::string logger;
  std::string message;
  std::string module;    // source file name without directory and extension
  std::string function;  // unqualified name of the writing function
  std::uint_least32_t line = 0;
  std::optional<ExceptionInfo> exception;
  std::optional<nlohmann::ordered_json> extra;

  std::string_view level_name() const { return logging::level_name(level); }
};

// The stem of a source path: "src/services/traffic_service.cpp" -> "traffic_service".
std::string module_name(std::string_view file);
// The bare function name of a compiler signature:
// "void velmora::Traffic::sync(int) const" -> "sync".
std::string function_name(std::string_view signature);

// Describes `error`; `where` is the place that logs it.
ExceptionInfo describe_exception(std::exception_ptr error, const std::source_location& where);

}  // namespace velmora::logging
