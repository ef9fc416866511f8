// /api/logs: list, read, download, search, prune and summarise the log
// files of the process-wide log directory. File work runs on the pool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "core/logging/log_text.hpp"
#include "core/logging/manager.hpp"
#include "http/static_files.hpp"
#include "schemas/logs.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;
namespace fs = std::filesystem;

namespace {

// Line count search() passes to read_log_file for each file it scans; a match outside the lines
// that call returns is not found.
constexpr std::size_t kSearchLinesPerFile = 5000;
constexpr std::size_t kRecentErrorLines = 1000;
constexpr std::size_t kRecentWarningLines = 2000;

// The file a name designates, refusing anything but a plain name in the log directory.
fs::path plain_file_or_400(const logging::LoggerManager& logs, const std::string& name) {
  // plain_log_file gives nothing for a name it refuses, and that becomes a 400. Only download()
  // uses the returned path. content() and search_files() call this for the check alone and then
  // read by name.
  auto path = logging::plain_log_file(logs.log_dir(), name);
  if (!path) throw BadRequest("非法文件名");
  return *path;
}

std::vector<LogFileInfo> file_infos(const std::vector<logging::LogFileEntry>& entries) {
  std::vector<LogFileInfo> out;
  out.reserve(entries.size());
  // The values are matched to LogFileInfo by position, so a field added or moved there must be
  // followed here.
  for (const auto& e : entries)
    out.push_back({e.name, e.path, static_cast<std::int64_t>(e.size), e.size_human, e.modified});
  return out;
}

// The view points into the caller's string, which therefore has to outlive the read_log_file call
// it is passed to.
std::optional<std::string_view> level_of(const std::optional<std::string>& level) {
  if (!level) return std::nullopt;
  return std::string_view(*level);
}

// Content-Disposition as browsers expect it: the plain form for names that
// need no escaping, else the RFC 5987 form.
std::string attachment(const std::string& name) {
  std::string quoted = http::percent_encode(name);
  // An unchanged encoding means nothing needed escaping: "app.log" goes out as filename="app.log",
  // while "a b.log" takes the second form, filename*=utf-8''a%20b.log.
  if (quoted == name) return "attachment; filename=\"" + name + "\"";
  return "attachment; filename*=utf-8''" + quoted;
}

// Splits a line at its " | " separators. "10:00:00 | ERROR    | disk full" gives the timestamp
// "10:00:00", then the level "ERROR" once the padding is stripped. A line without a separator
// keeps the values set in the initialiser.
LogSearchHit make_hit(const std::string& file, std::size_t number, const std::string& line) {
  LogSearchHit hit{file, static_cast<std::int64_t>(number), line, "UNKNOWN", line};
  const std::string_view text = line;
  auto first = text.find(" | ");
  if (first != std::string_view::npos) {
    hit.timestamp = std::string(text.substr(0, first));
    // The 3 is the length of " | ". With no second separator, find returns npos and the whole
    // remainder is taken as the level.
    std::string_view rest = text.substr(first + 3);
    hit.level = std::string(logging::strip_space(rest.substr(0, rest.find(" | "))));
  }
  return hit;
}

// Scans the files in order and stops at q.limit hits, so earlier files can use up the limit before
// later ones are read.
LogSearchResponse search(const logging::LoggerManager& logs, const LogSearchQuery& q) {
  LogSearchResponse out;
  out.keyword = q.keyword;
  std::vector<std::string> names;
  if (q.filename) {
    names.push_back(*q.filename);
  } else {
    // Files ending in .json.log are left out of a search over everything; one is searched only
    // when the request names it.
    for (const auto& e : logs.get_log_files())
      if (!e.name.ends_with(".json.log")) names.push_back(e.name);
  }
  // Lowered once here, outside the loops, and reused for each line of each file.
  const std::string needle = logging::to_lower(q.keyword);
  const auto limit = static_cast<std::size_t>(q.limit);
  for (const std::string& name : names) {
    std::vector<std::string> lines = logs.read_log_file(name, kSearchLinesPerFile, level_of(q.level));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!logging::contains_ignoring_case(lines[i], needle)) continue;
      out.results.push_back(make_hit(name, i + 1, lines[i]));
      // This break leaves only the current file, and the same test after the inner loop ends the
      // scan. Testing after the push means a limit of 2 stops right at the second hit.
      if (out.results.size() >= limit) break;
    }
    if (out.results.size() >= limit) break;
  }
  // Counts the hits returned, so once the limit has cut the scan short this equals the limit and
  // not the number of matches in the logs.
  out.total_results = static_cast<std::int64_t>(out.results.size());
  return out;
}

LogStatsResponse stats(const logging::LoggerManager& logs) {
  LogStatsResponse out;
  out.files = file_infos(logs.get_log_files());
  out.total_files = static_cast<std::int64_t>(out.files.size());
  // Sums raw bytes over the same list that is returned, so the total agrees with the sizes shown
  // per file.
  for (const auto& f : out.files) out.total_size += f.size;
  out.total_size_human = logging::format_size(static_cast<std::uint64_t>(out.total_size));
  out.log_dir = logs.log_dir().string();
  // The count is the size of the list read, so it covers only the lines read_log_file returns for
  // kRecentErrorLines, not the whole file.
  out.recent_errors = static_cast<std::int64_t>(logs.read_log_file("error.log", kRecentErrorLines).size());
  for (const auto& line : logs.read_log_file("app.log", kRecentWarningLines))
    if (line.find("| WARNING ") != std::string::npos) ++out.recent_warnings;
  return out;
}

// Handlers validate and check file names first, so a bad request throws before any pool work is
// queued. The reading, searching and deleting then run in a lambda on cpu_, and the handler
// resumes with a finished response record to serialise. download() is the exception: it passes a
// path to http::file_response.
class LogsApi {
 public:
  static constexpr std::string_view kPrefix = "/api/logs";
  static std::vector<Route<LogsApi>> routes();

  explicit LogsApi(AppContext& app) : cpu_(*app.cpu) {}

  awaitable<Response> files(RouteContext& ctx);
  awaitable<Response> content(RouteContext& ctx);
  awaitable<Response> download(RouteContext& ctx);
  awaitable<Response> search_files(RouteContext& ctx);
  awaitable<Response> clear(RouteContext& ctx);
  awaitable<Response> summary(RouteContext& ctx);

 private:
  BlockingPool& cpu_;  // file reads and deletions
};

std::vector<Route<LogsApi>> LogsApi::routes() {
  return {
      {"GET", "/files", &LogsApi::files},
      // A catch-all parameter, so that names with separators reach the check and are refused.
      {"GET", "/content/{filename:path}", &LogsApi::content},
      {"GET", "/download/{filename:path}", &LogsApi::download},
      {"GET", "/search", &LogsApi::search_files},
      {"DELETE", "/clear", &LogsApi::clear},
      {"GET", "/stats", &LogsApi::summary},
  };
}

awaitable<Response> LogsApi::files(RouteContext&) {
  auto list = [] {
    const auto& logs = logging::get_log_manager();
    return LogListResponse{file_infos(logs.get_log_files()), logs.log_dir().string()};
  };
  LogListResponse out = co_await offload(cpu_, list);
  co_return http::json_response(to_json(out));
}

awaitable<Response> LogsApi::content(RouteContext& ctx) {
  PathText filename{"filename"};
  Query<LogContentQuery> query;
  validate(ctx, filename, query);
  // Called for its exception only; the read below goes by name.
  plain_file_or_400(logging::get_log_manager(), *filename);
  // The lambda owns copies of the name and the query, so the work on the pool does not refer to
  // the request's parameter objects.
  auto read = [name = *filename, q = *query] {
    LogContentResponse out;
    out.filename = name;
    out.lines = logging::get_log_manager().read_log_file(name, static_cast<std::size_t>(q.lines), level_of(q.level));
    out.total_lines = static_cast<std::int64_t>(out.lines.size());
    out.level_filter = q.level;
    return out;
  };
  LogContentResponse out = co_await offload(cpu_, read);
  co_return http::json_response(to_json(out));
}

awaitable<Response> LogsApi::download(RouteContext& ctx) {
  PathText filename{"filename"};
  validate(ctx, filename);
  fs::path path = plain_file_or_400(logging::get_log_manager(), *filename);
  std::error_code ec;
  // With the error_code overload a failed lookup returns false instead of throwing, so a missing
  // file, a directory and an unreadable entry all answer 404.
  if (!fs::is_regular_file(path, ec)) throw NotFound("日志文件不存在");
  Response res = http::file_response(path, "text/plain; charset=utf-8");
  res.set_header("Content-Disposition", attachment(*filename));
  co_return res;
}

awaitable<Response> LogsApi::search_files(RouteContext& ctx) {
  Query<LogSearchQuery> query;
  validate(ctx, query);
  // Without a filename there is nothing to check: search() then takes its names from the manager's
  // own listing.
  if (query->filename) plain_file_or_400(logging::get_log_manager(), *query->filename);
  auto run = [q = *query] { return search(logging::get_log_manager(), q); };
  LogSearchResponse out = co_await offload(cpu_, run);
  co_return http::json_response(to_json(out));
}

awaitable<Response> LogsApi::clear(RouteContext& ctx) {
  Query<LogClearQuery> query;
  validate(ctx, query);
  auto clear = [days = query->days] { return logging::get_log_manager().clear_old_logs(static_cast<int>(days)); };
  int deleted = co_await offload(cpu_, clear);
  LogClearResponse out{"已清理 " + std::to_string(deleted) + " 个旧日志文件", query->days};
  co_return http::json_response(to_json(out));
}

awaitable<Response> LogsApi::summary(RouteContext&) {
  auto run = [] { return stats(logging::get_log_manager()); };
  LogStatsResponse out = co_await offload(cpu_, run);
  co_return http::json_response(to_json(out));
}

}  // namespace

void mount_logs(http::Router& router, AppContext& app) { mount_resource<LogsApi>(router, app); }

}  // namespace velmora::api
