// /api/auth: login, me, logout, change-password, logout-others. The second
// factor's own routes are under /api/auth/2fa (api/two_factor.cpp).
#include <chrono>

#include "api/current_user.hpp"
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "api/sign_in.hpp"
#include "operations/second_factor.hpp"
#include "schemas/auth.hpp"
#include "security/admin_password.hpp"
#include "security/password.hpp"
#include "storage/account_security.hpp"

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
  awaitable<Response> logout_others(RouteContext& ctx);

 private:
  // A new generation: every token issued before is refused from now on.
  // Answers the caller's own fresh token.
  Response renew_session(std::string message);

  AppContext& app_;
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
      {"POST", "/logout-others", &AuthApi::logout_others},
  };
}

// 401 that asks for the second factor: the page then shows its field.
Response second_factor_wanted(std::string_view detail) {
  nlohmann::ordered_json body{{"detail", detail}, {"otp_required", true}};
  return http::json_response(401, body);
}

awaitable<Response> AuthApi::login(RouteContext& ctx) {
  Body<LoginRequest> body;
  validate(ctx, body);
  operations::SecondFactorProof proof{body->otp.value_or(""), body->recovery_code.value_or("")};
  const SignInCheck check = co_await check_sign_in(app_, ctx.request.client_address, body->password, std::move(proof));
  switch (check.result) {
    case SignInResult::kThrottled:
    case SignInResult::kBusy: co_return unchecked_attempt(check, ctx);
    case SignInResult::kWrongPassword: throw Unauthorized("密码错误");
    case SignInResult::kCodeMissing: co_return second_factor_wanted("请输入两步验证码（或恢复码）");
    case SignInResult::kCodeWrong: co_return second_factor_wanted("验证码错误或已使用");
    case SignInResult::kPassed:
    case SignInResult::kPassedWithRecoveryCode: break;
  }
  const std::int64_t generation = db::account_security(*app_.db).session_generation;
  nlohmann::ordered_json out = to_json(LoginResponse{issue_access_token(app_, generation), "bearer"});
  // Said in the answer, and so in the login's event in the trail.
  if (check.result == SignInResult::kPassedWithRecoveryCode)
    out["message"] = "已使用恢复码登录，剩余 " +
                     std::to_string(operations::second_factor_state(*app_.db).recovery_codes_left) + " 个恢复码";
  co_return http::json_response(out);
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
  // Whoever knew the old password is signed out; the caller goes on.
  co_return renew_session("密码修改成功");
}

awaitable<Response> AuthApi::logout_others(RouteContext&) { co_return renew_session("已退出其他登录"); }

Response AuthApi::renew_session(std::string message) {
  const std::int64_t generation = app_.db->write([&] { return db::advance_session_generation(*app_.db); });
  return http::json_response(to_json(SessionRenewed{std::move(message), issue_access_token(app_, generation), "bearer"}));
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
