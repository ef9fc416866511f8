#pragma once
// Record levels in ascending order; the numbers leave room between them so
// that comparisons read naturally.
#include <string_view>

namespace velmora::logging {

enum class Level : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARNING";
    case Level::kError: return "ERROR";
    case Level::kCritical: return "CRITICAL";
  }
  return "UNKNOWN";
}

}  // namespace velmora::logging
