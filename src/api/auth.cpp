// /api/auth: login, me, logout, change-password.
#include <chrono>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "core/panel_metrics.hpp"
#include "schemas/auth.hpp"
#include "security/admin_password.hpp"
#include "security/jwt.hpp"
#include "security/login_throttle.hpp"
#include "security/password.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;

namespace {

class AuthApi {
 public:
  static constexpr std::string_view kPrefix = "/api/auth";
  static std::vector<Route<AuthApi>> routes();

  explicit AuthApi(AppContext& app) : app_(app) {}

  awaitable<Response> login(RouteContext& ctx);
  awaitable<Response> me(RouteContext& ctx);
  awaitable<Response> logout(RouteContext& ctx);
  awaitable<Response> change_password(RouteContext& ctx);
  awaitable<Response> password_state(RouteContext& ctx);

 private:
  AppContext& app_;
  security::LoginThrottle throttle_;
  // Whether the configured password (as it was when last asked) is the
  // shipped one: a bcrypt check, made once per password.
  std::string checked_password_;
  bool is_default_ = false;
};

std::vector<Route<AuthApi>> AuthApi::routes() {
  return {
      {"POST", "/login", &AuthApi::login, http::kPublic},
      {"GET", "/me", &AuthApi::me},
      {"POST", "/logout", &AuthApi::logout, http::kPublic},
      {"POST", "/change-password", &AuthApi::change_password},
      {"GET", "/password-state", &AuthApi::password_state},
  };
}

awaitable<Response> AuthApi::login(RouteContext& ctx) {
  Body<LoginRequest> body;
  validate(ctx, body);
  const std::string& client = ctx.request.client_address;
  const auto now = security::LoginThrottle::Clock::now();
  if (const auto wait = throttle_.retry_after(client, now)) {
    Response refused = http::error_response(
        429, "登录失败次数过多，请 " + std::to_string(wait->count()) + " 秒后再试");
    refused.set_header("Retry-After", std::to_string(wait->count()));
    metrics::login_refusals().inc();
    co_return refused;
  }
  // Counted before the check, so that attempts running side by side cannot
  // exceed the limit; a success clears the count.
  throttle_.record_failure(client, now);
  // bcrypt work: on the CPU pool, which remote work never occupies.
  auto check = [configured = app_.settings.ADMIN_PASSWORD, candidate = body->password] {
    return admin_password_matches(configured, candidate);
  };
  bool ok = co_await offload(*app_.cpu, check);
  if (!ok) {
    metrics::login_failures().inc();
    throw Unauthorized("密码错误");
  }
  throttle_.record_success(client);
  nlohmann::ordered_json claims{{"sub", "admin"}, {"role", "admin"}};
  LoginResponse out{security::create_access_token(claims, app_.settings.SECRET_KEY,
                                                  std::chrono::minutes(app_.settings.ACCESS_TOKEN_EXPIRE_MINUTES)),
                    "bearer"};
  co_return http::json_response(to_json(out));
}

awaitable<Response> AuthApi::me(RouteContext& ctx) {
  UserInfo out;
  if (auto it = ctx.user.find("sub"); it != ctx.user.end() && it->is_string()) out.username = it->get<std::string>();
  if (auto it = ctx.user.find("role"); it != ctx.user.end() && it->is_string()) out.role = it->get<std::string>();
  co_return http::json_response(to_json(out));
}

awaitable<Response> AuthApi::logout(RouteContext&) { co_return http::message_response("已登出"); }

awaitable<Response> AuthApi::change_password(RouteContext& ctx) {
  Body<ChangePasswordRequest> req;
  validate(ctx, req);
  // Matching and hashing are bcrypt work, and the file is rewritten there too.
  auto change = [env_file = app_.paths.env_file(), configured = app_.settings.ADMIN_PASSWORD,
                 body = *req]() -> std::string {
    if (!admin_password_matches(configured, body.old_password)) throw BadRequest("当前密码错误");
    if (code_points(body.new_password) < 6) throw BadRequest("新密码至少6位");
    // bcrypt reads only the first 72 bytes: a longer password would be
    // stored as one its owner never typed.
    if (body.new_password.size() > 72) throw BadRequest("新密码最多72字节");
    if (body.new_password.find('\0') != std::string::npos) throw BadRequest("新密码包含非法字符");
    std::string hash = security::hash_password(body.new_password);
    write_admin_password(env_file, hash);
    return hash;
  };
  std::string stored = co_await offload(*app_.cpu, change);
  app_.settings.ADMIN_PASSWORD = stored;
  co_return http::message_response("密码修改成功");
}

// {"default": true} while the operator still signs in with the password
// the panel ships with.
awaitable<Response> AuthApi::password_state(RouteContext&) {
  if (checked_password_.empty() || checked_password_ != app_.settings.ADMIN_PASSWORD) {
    auto check = [configured = app_.settings.ADMIN_PASSWORD] {
      return admin_password_matches(configured, Settings{}.ADMIN_PASSWORD);
    };
    const std::string asked_for = app_.settings.ADMIN_PASSWORD;
    is_default_ = co_await offload(*app_.cpu, check);
    checked_password_ = asked_for;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["default"] = is_default_;
  co_return http::json_response(out);
}

}  // namespace

void mount_auth(http::Router& router, AppContext& app) { mount_resource<AuthApi>(router, app); }

}  // namespace velmora::api
