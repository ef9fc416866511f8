#include "api/sign_in.hpp"

#include "core/panel_metrics.hpp"
#include "security/admin_password.hpp"

namespace velmora::api {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

awaitable<SignInCheck> check_sign_in(AppContext& app, const std::string& client, std::string password,
                                     operations::SecondFactorProof proof) {
  security::LoginThrottle& throttle = *app.sign_in_throttle;
  const auto now = security::LoginThrottle::Clock::now();
  if (const auto wait = throttle.retry_after(client, now)) {
    metrics::login_refusals().inc();
    co_return SignInCheck{SignInResult::kThrottled, *wait};
  }
  throttle.record_failure(client, now);
  // bcrypt work: on the CPU pool, which remote work never occupies.
  auto check = [configured = app.settings.ADMIN_PASSWORD, candidate = std::move(password)] {
    return admin_password_matches(configured, candidate);
  };
  if (!co_await offload(*app.cpu, check)) {
    metrics::login_failures().inc();
    co_return SignInCheck{SignInResult::kWrongPassword};
  }
  SignInResult result = SignInResult::kPassed;
  switch (operations::check_second_factor(*app.db, app.settings.ENCRYPTION_KEY, proof, unix_now())) {
    case operations::SecondFactorCheck::kNotNeeded:
    case operations::SecondFactorCheck::kAccepted:
      break;
    case operations::SecondFactorCheck::kRecoveryCodeUsed:
      result = SignInResult::kPassedWithRecoveryCode;
      break;
    case operations::SecondFactorCheck::kMissing:
      co_return SignInCheck{SignInResult::kCodeMissing};
    case operations::SecondFactorCheck::kWrong:
      metrics::login_failures().inc();
      co_return SignInCheck{SignInResult::kCodeWrong};
  }
  throttle.record_success(client);
  co_return SignInCheck{result};
}

http::Response too_many_attempts(std::chrono::seconds wait) {
  http::Response refused =
      http::error_response(429, "登录失败次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
  refused.set_header("Retry-After", std::to_string(wait.count()));
  return refused;
}

}  // namespace velmora::api
