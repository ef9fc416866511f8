// /api/health, /api/system/clock and /api/system/backups: whether the panel
// is up, the clock its times are read on, and its backups (taken on the CPU
// pool, listed and downloaded).
#include <chrono>
#include <filesystem>
#include <string>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "api/sign_in.hpp"
#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "core/time_zones.hpp"
#include "core/version.hpp"
#include "http/static_files.hpp"
#include "operations/backup_schedule.hpp"
#include "operations/event_log.hpp"

namespace velmora::api {

using http::Response;
using http::RouteContext;

namespace {

nlohmann::ordered_json backup_json(const operations::BackupInfo& b) {
  return {{"name", b.name},
          {"size", b.size},
          {"created_at", b.created_at.to_iso()},
          {"encrypted", b.sealed},
          {"via_api", b.origin == operations::BackupOrigin::kApi}};
}

// Backups taken through the API: at most one in this time.
constexpr std::chrono::seconds kApiBackupInterval{60};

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
    const auto now = std::chrono::steady_clock::now();
    if (auto last = app_.backups.last_api_request; last && now - *last < kApiBackupInterval) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(*last + kApiBackupInterval - now);
      Response refused = http::error_response(429, "备份过于频繁，请 " + std::to_string(wait.count()) + " 秒后再试");
      refused.set_header("Retry-After", std::to_string(wait.count()));
      co_return refused;
    }
    // Taken before the work, so that two at once count as two; a failure
    // gives the turn back.
    app_.backups.last_api_request = now;
    try {
      const operations::BackupInfo taken =
          co_await operations::backup_now(where_, *app_.cpu, static_cast<int>(app_.settings.BACKUP_KEEP),
                                          app_.backups, operations::BackupOrigin::kApi);
      co_return http::json_response(backup_json(taken));
    } catch (...) {
      app_.backups.last_api_request.reset();
      throw;
    }
  }

  // A backup holds every secret the panel keeps: the password is asked
  // again (X-Confirm-Password), and the second factor when it is on
  // (X-Confirm-Code: a one-time code or a recovery code). Each attempt counts
  // in the sign-in throttle; each download is an event.
  awaitable<Response> download(RouteContext& ctx) {
    PathText name{"name"};
    validate(ctx, name);
    const auto file = operations::backup_file(where_, *name);
    if (!file) throw NotFound("备份不存在");
    const std::string password(ctx.request.header("X-Confirm-Password").value_or(""));
    if (password.empty()) co_return http::error_response(403, "下载备份需要再次输入密码（X-Confirm-Password）");
    const std::string code(ctx.request.header("X-Confirm-Code").value_or(""));
    const bool one_time = code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos;
    operations::SecondFactorProof proof{one_time ? code : "", one_time ? "" : code};
    const SignInCheck check = co_await check_sign_in(app_, ctx.request.client_address, password, std::move(proof));
    switch (check.result) {
      case SignInResult::kThrottled:
      case SignInResult::kBusy: co_return unchecked_attempt(check, ctx);
      case SignInResult::kWrongPassword: co_return refused_download(ctx, *name, "密码错误");
      case SignInResult::kCodeMissing: co_return refused_download(ctx, *name, "请输入两步验证码（或恢复码）");
      case SignInResult::kCodeWrong: co_return refused_download(ctx, *name, "验证码错误或已使用");
      case SignInResult::kPassed:
      case SignInResult::kPassedWithRecoveryCode: break;
    }
    operations::log_event(*app_.db, download_event(ctx, *name, true, ""));
    const bool sealed = (*name).ends_with(".enc");
    Response res = http::file_response(*file, sealed ? "application/octet-stream" : "application/gzip");
    res.set_header("Content-Disposition", "attachment; filename=\"" + *name + "\"");
    co_return res;
  }

 private:
  static db::TrailEvent download_event(const RouteContext& ctx, const std::string& name, bool ok, std::string reason) {
    db::TrailEvent event;
    event.object_type = "system";
    event.object_name = name;
    event.action = "backup-download";
    event.ok = ok;
    event.reason = std::move(reason);
    event.address = ctx.request.client_address;
    return event;
  }

  Response refused_download(const RouteContext& ctx, const std::string& name, const std::string& why) {
    operations::log_event(*app_.db, download_event(ctx, name, false, why));
    return http::error_response(403, why);
  }

  AppContext& app_;
  operations::Installation where_;
};

}  // namespace

void mount_system(http::Router& router, AppContext& app) { mount_resource<SystemApi>(router, app); }

}  // namespace velmora::api
