// /api/auth/2fa: the operator's second factor of sign-in (see
// operations/second_factor.hpp). Turning it off asks for the password and a
// code again, counted by the sign-in throttle like a login.
#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "api/sign_in.hpp"
#include "operations/second_factor.hpp"
#include "schemas/auth.hpp"

namespace velmora::api {

using namespace velmora::schema;
using http::Response;
using http::RouteContext;

namespace {

// The second factor is turned on in two steps: setup begins it and returns a secret, and enable
// completes it with a code. Nothing is held here between requests; each method reads or changes
// the state through the database.
class TwoFactorApi {
 public:
  static constexpr std::string_view kPrefix = "/api/auth/2fa";
  static std::vector<Route<TwoFactorApi>> routes();

  explicit TwoFactorApi(AppContext& app) : app_(app) {}

  awaitable<Response> status(RouteContext& ctx);
  awaitable<Response> setup(RouteContext& ctx);
  awaitable<Response> enable(RouteContext& ctx);
  awaitable<Response> disable(RouteContext& ctx);

 private:
  AppContext& app_;
};

std::vector<Route<TwoFactorApi>> TwoFactorApi::routes() {
  return {
      {"GET", "", &TwoFactorApi::status},
      {"POST", "/setup", &TwoFactorApi::setup},
      {"POST", "/enable", &TwoFactorApi::enable},
      {"POST", "/disable", &TwoFactorApi::disable},
  };
}

awaitable<Response> TwoFactorApi::status(RouteContext&) {
  const operations::SecondFactorState state = operations::second_factor_state(*app_.db);
  co_return http::json_response(to_json(TwoFactorStatus{state.enabled, state.recovery_codes_left}));
}

awaitable<Response> TwoFactorApi::setup(RouteContext& ctx) {
  std::string account = "admin";
  // The signed-in user's "sub" names the account when it is a string; a missing or other value
  // leaves "admin".
  if (auto it = ctx.user.find("sub"); it != ctx.user.end() && it->is_string()) account = it->get<std::string>();
  const operations::SecondFactorSetup made =
      operations::begin_second_factor(*app_.db, app_.settings.ENCRYPTION_KEY, account);
  co_return http::json_response(to_json(TwoFactorSetup{made.secret, made.otpauth_uri}));
}

awaitable<Response> TwoFactorApi::enable(RouteContext& ctx) {
  Body<TwoFactorEnable> body;
  validate(ctx, body);
  // The codes come back from this call and are moved straight into the answer; no copy is kept
  // here.
  std::vector<std::string> codes =
      operations::enable_second_factor(*app_.db, app_.settings.ENCRYPTION_KEY, body->code, unix_now());
  co_return http::json_response(to_json(TwoFactorEnabled{"两步验证已开启", std::move(codes)}));
}

// Proof comes before the change: the factor is removed only after check_sign_in has passed both
// the password and a code.
awaitable<Response> TwoFactorApi::disable(RouteContext& ctx) {
  Body<TwoFactorDisable> body;
  validate(ctx, body);
  // Checked before the password, so a request with nothing to turn off does not count as an
  // attempt in the throttle.
  if (!operations::second_factor_state(*app_.db).enabled) throw BadRequest("两步验证未开启");
  // The caller says which kind of code it sends by the field it fills; a field left out is passed
  // as empty text.
  operations::SecondFactorProof proof{body->otp.value_or(""), body->recovery_code.value_or("")};
  const SignInCheck check = co_await check_sign_in(app_, ctx.request.client_address, body->password, std::move(proof));
  // 400 rather than 401: the caller's token is fine, only what it typed is not.
  switch (check.result) {
    case SignInResult::kThrottled:
    // In these two cases the attempt was not judged, so the answer is built from the check itself
    // instead of calling the password or code wrong.
    case SignInResult::kBusy: co_return unchecked_attempt(check, ctx);
    case SignInResult::kWrongPassword: throw BadRequest("密码错误");
    case SignInResult::kCodeMissing: throw BadRequest("请输入两步验证码或恢复码");
    case SignInResult::kCodeWrong: throw BadRequest("验证码错误或已使用");
    case SignInResult::kPassed:
    // A recovery code is as good as a one-time code here; these are the only results that reach
    // the removal below.
    case SignInResult::kPassedWithRecoveryCode: break;
  }
  operations::disable_second_factor(*app_.db);
  co_return http::message_response("两步验证已关闭");
}

}  // namespace

void mount_two_factor(http::Router& router, AppContext& app) { mount_resource<TwoFactorApi>(router, app); }

}  // namespace velmora::api
