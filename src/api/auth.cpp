// /api/auth: login, me, logout, change-password.
#include <chrono>

#include "api/params.hpp"
#include "api/routers.hpp"
#include "schemas/auth.hpp"
#include "security/jwt.hpp"
#include "security/password.hpp"
#include "services/auth_service.hpp"

namespace velmora::api {

using namespace velmora::schema;

void mount_auth(http::Router& router, AppContext& app) {
  auto r = router.group("/api/auth");

  r.post("/login", [&app](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<LoginRequest> body;
    validate(ctx, body);
    std::string configured = app.settings.ADMIN_PASSWORD;
    auto check = [configured, candidate = body->password] { return admin_password_matches(configured, candidate); };
    bool ok = co_await offload(app.pool, check);
    if (!ok) throw HttpError(401, "密码错误");
    nlohmann::ordered_json claims{{"sub", "admin"}, {"role", "admin"}};
    LoginResponse out{security::create_access_token(claims, app.settings.SECRET_KEY,
                                                    std::chrono::minutes(app.settings.ACCESS_TOKEN_EXPIRE_MINUTES)),
                      "bearer"};
    co_return http::json_response(to_json(out));
  }, http::kPublic);

  r.get("/me", [](http::RouteContext& ctx) -> awaitable<http::Response> {
    UserInfo out;
    if (auto it = ctx.user.find("sub"); it != ctx.user.end() && it->is_string()) out.username = it->get<std::string>();
    if (auto it = ctx.user.find("role"); it != ctx.user.end() && it->is_string()) out.role = it->get<std::string>();
    co_return http::json_response(to_json(out));
  });

  r.post("/logout", [](http::RouteContext&) -> awaitable<http::Response> {
    co_return http::message_response("已登出");
  }, http::kPublic);

  r.post("/change-password", [&app](http::RouteContext& ctx) -> awaitable<http::Response> {
    Body<ChangePasswordRequest> req;
    validate(ctx, req);
    std::string configured = app.settings.ADMIN_PASSWORD;
    // Matching and hashing are bcrypt work, and the file is rewritten there too.
    auto change = [&app, configured, body = *req]() -> std::string {
      if (!admin_password_matches(configured, body.old_password)) throw HttpError(400, "当前密码错误");
      if (code_points(body.new_password) < 6) throw HttpError(400, "新密码至少6位");
      if (body.new_password.find('\0') != std::string::npos) throw HttpError(400, "新密码包含非法字符");
      std::string hash = security::hash_password(body.new_password);
      write_admin_password(app.paths.env_file(), hash);
      return hash;
    };
    std::string stored = co_await offload(app.pool, change);
    app.settings.ADMIN_PASSWORD = stored;
    co_return http::message_response("密码修改成功");
  });
}

}  // namespace velmora::api
