// /api/health, /api/system/clock and /api/system/backups: whether the panel
// is up, the clock its times are read on, and its backups (taken on the CPU
// pool, listed and downloaded).
#include <filesystem>
#include <string>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "core/time_zones.hpp"
#include "core/version.hpp"
#include "http/static_files.hpp"
#include "operations/backup_schedule.hpp"

namespace velmora::api {

using http::Response;
using http::RouteContext;

namespace {

nlohmann::ordered_json backup_json(const operations::BackupInfo& b) {
  return {{"name", b.name}, {"size", b.size}, {"created_at", b.created_at.to_iso()}};
}

class SystemApi {
 public:
  static constexpr std::string_view kPrefix = "/api";
  static std::vector<Route<SystemApi>> routes() {
    return {
        {"GET", "/health", &SystemApi::health, http::kPublic},
        {"GET", "/system/clock", &SystemApi::clock},
        {"GET", "/system/backups", &SystemApi::list},
        {"POST", "/system/backups", &SystemApi::create, http::kProtected, "backup",
         failures_of<std::runtime_error>("")},
        {"GET", "/system/backups/{name}", &SystemApi::download},
    };
  }

  explicit SystemApi(AppContext& app) : app_(app), where_(operations::Installation::of(app.settings, app.paths)) {}

  // Up when the database answers a query; says nothing else.
  awaitable<Response> health(RouteContext&) {
    bool up = false;
    try {
      up = app_.db->connection().execAndGet("SELECT count(*) FROM sqlite_master").getInt() >= 0;
    } catch (const std::exception&) {
    }
    co_return http::json_response(up ? 200 : 503,
                                  {{"status", up ? "ok" : "unavailable"}, {"version", kProgramVersion}});
  }

  // The panel's times carry no zone: they are wall-clock times of this
  // zone. The page needs it to show them, and to send times, in another.
  awaitable<Response> clock(RouteContext&) {
    nlohmann::ordered_json zone = nullptr;
    if (auto name = local_time_zone()) zone = *name;
    co_return http::json_response(
        {{"now", DateTime::now().to_iso()}, {"zone", zone}, {"utc_offset_minutes", local_utc_offset_minutes()}});
  }

  awaitable<Response> list(RouteContext&) {
    auto read = [where = where_] { return operations::list_backups(where); };
    const std::vector<operations::BackupInfo> backups = co_await offload(*app_.cpu, read);
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& b : backups) items.push_back(backup_json(b));
    const operations::BackupState& state = app_.backups;
    nlohmann::ordered_json failure = nullptr;
    if (state.failure) failure = {{"reason", *state.failure}, {"at", state.failed_at->to_iso()}};
    co_return http::json_response(
        {{"items", items}, {"total", items.size()}, {"keep", app_.settings.BACKUP_KEEP},
         {"interval_hours", app_.settings.BACKUP_INTERVAL_HOURS}, {"last_failure", failure}});
  }

  awaitable<Response> create(RouteContext&) {
    const operations::BackupInfo taken =
        co_await operations::backup_now(where_, *app_.cpu, static_cast<int>(app_.settings.BACKUP_KEEP), app_.backups);
    co_return http::json_response(backup_json(taken));
  }

  awaitable<Response> download(RouteContext& ctx) {
    PathText name{"name"};
    validate(ctx, name);
    const auto file = operations::backup_file(where_, *name);
    if (!file) throw NotFound("备份不存在");
    Response res = http::file_response(*file, "application/gzip");
    res.set_header("Content-Disposition", "attachment; filename=\"" + *name + "\"");
    co_return res;
  }

 private:
  AppContext& app_;
  operations::Installation where_;
};

}  // namespace

void mount_system(http::Router& router, AppContext& app) { mount_resource<SystemApi>(router, app); }

}  // namespace velmora::api
