/*
 * Describes the log data exchanged with clients: queries for reading, searching and clearing, and
 * the answers to them, plus a file list and totals. The queries carry bounds in fields(), while
 * the answers list keys without rules. LogFileInfo is shared by the list and the totals answer, so
 * a change to it alters both.
 */
#pragma once
// Request and answer records of /api/logs.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/record.hpp"

namespace velmora::schema {

struct LogFileInfo {
  std::string name;
  std::string path;
  // The number and the ready text in size_human are separate members; nothing here derives one
  // from the other, so the filler sets both.
  std::int64_t size = 0;
  std::string size_human;
  // Held as text, not as DateTime, so its format is up to the code that fills the record.
  std::string modified;
  static constexpr auto fields() {
    using R = LogFileInfo;
    return std::tuple{req("name", &R::name), req("path", &R::path), req("size", &R::size),
                      req("size_human", &R::size_human), req("modified", &R::modified)};
  }
};

struct LogListResponse {
  std::vector<LogFileInfo> files;
  std::string log_dir;
  static constexpr auto fields() {
    return std::tuple{req("files", &LogListResponse::files), req("log_dir", &LogListResponse::log_dir)};
  }
};

struct LogContentQuery {
  std::int64_t lines = 200;
  std::optional<std::string> level;
  static constexpr auto fields() {
    using R = LogContentQuery;
    // Text such as "50" is read as 50 by parse_value. The bounds are inclusive: 5000 passes, 0 and
    // 5001 each add an error.
    return std::tuple{opt("lines", &R::lines).ge(1).le(5000), opt("level", &R::level)};
  }
};

struct LogContentResponse {
  std::string filename;
  std::vector<std::string> lines;
  // A number of its own, so it can differ from lines.size().
  std::int64_t total_lines = 0;
  std::optional<std::string> level_filter;
  static constexpr auto fields() {
    using R = LogContentResponse;
    return std::tuple{req("filename", &R::filename), req("lines", &R::lines), req("total_lines", &R::total_lines),
                      req("level_filter", &R::level_filter)};
  }
};

struct LogSearchQuery {
  std::string keyword;
  std::optional<std::string> filename;
  std::optional<std::string> level;
  std::int64_t limit = 100;
  static constexpr auto fields() {
    using R = LogSearchQuery;
    // An empty keyword is refused, but a single space counts as one character and passes. The
    // largest limit accepted is 500.
    return std::tuple{req("keyword", &R::keyword).min_length(1), opt("filename", &R::filename),
                      opt("level", &R::level), opt("limit", &R::limit).ge(1).le(500)};
  }
};

struct LogSearchHit {
  std::string file;
  std::int64_t line_number = 0;
  std::string content;
  // A plain string, like timestamp: a line without one can be given only as empty text, not as
  // null.
  std::string level;
  std::string timestamp;
  static constexpr auto fields() {
    using R = LogSearchHit;
    return std::tuple{req("file", &R::file), req("line_number", &R::line_number), req("content", &R::content),
                      req("level", &R::level), req("timestamp", &R::timestamp)};
  }
};

struct LogSearchResponse {
  std::string keyword;
  std::int64_t total_results = 0;
  std::vector<LogSearchHit> results;
  static constexpr auto fields() {
    using R = LogSearchResponse;
    return std::tuple{req("keyword", &R::keyword), req("total_results", &R::total_results),
                      req("results", &R::results)};
  }
};

struct LogClearQuery {
  std::int64_t days = 30;
  // Zero days is refused, and 365 is the last value that passes.
  static constexpr auto fields() { return std::tuple{opt("days", &LogClearQuery::days).ge(1).le(365)}; }
};

struct LogClearResponse {
  std::string message;
  std::int64_t retained_days = 0;
  static constexpr auto fields() {
    return std::tuple{req("message", &LogClearResponse::message), req("retained_days", &LogClearResponse::retained_days)};
  }
};

struct LogStatsResponse {
  // Not computed from files, so the filler keeps the number and the list in step.
  std::int64_t total_files = 0;
  std::int64_t total_size = 0;
  std::string total_size_human;
  std::string log_dir;
  std::int64_t recent_errors = 0;
  std::int64_t recent_warnings = 0;
  std::vector<LogFileInfo> files;
  static constexpr auto fields() {
    using R = LogStatsResponse;
    return std::tuple{req("total_files", &R::total_files), req("total_size", &R::total_size),
                      req("total_size_human", &R::total_size_human), req("log_dir", &R::log_dir),
                      req("recent_errors", &R::recent_errors), req("recent_warnings", &R::recent_warnings),
                      req("files", &R::files)};
  }
};

}  // namespace velmora::schema
