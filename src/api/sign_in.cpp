#include "api/sign_in.hpp"

#include "core/panel_metrics.hpp"
#include "operations/event_log.hpp"
#include "security/admin_password.hpp"

namespace velmora::api {

namespace {

using Clock = security::LoginThrottle::Clock;

// Password checks that may run at once. A bcrypt check costs about a quarter
// of a second of one core; past this, attempts are turned away at once
// instead of queueing behind a flood (the operator's own password, once
// accepted, needs no check: see PasswordMemo).
constexpr std::size_t kMaxPasswordChecks = 4;

// One event per network and window for the attempts refused there.
void tell_refusals(AppContext& app, Clock::time_point now) {
  for (const auto& report : app.sign_in->throttle.due_reports(now)) {
    db::TrailEvent event;
    event.object_type = "system";
    event.object_name = "面板";
    event.action = "login";
    event.ok = false;
    event.reason = "登录失败次数过多，已拒绝 " + std::to_string(report.refused) + " 次";
    event.address = report.network;
    operations::log_event(*app.db, std::move(event));
  }
}

// Holds one of the password checks' places while it lives.
class CheckPlace {
 public:
  explicit CheckPlace(std::size_t& running) : running_(running) { ++running_; }
  ~CheckPlace() { --running_; }
  CheckPlace(const CheckPlace&) = delete;
  CheckPlace& operator=(const CheckPlace&) = delete;

 private:
  std::size_t& running_;
};

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

awaitable<SignInCheck> check_sign_in(AppContext& app, const std::string& client, std::string password,
                                     operations::SecondFactorProof proof) {
  AppContext::SignInGuard& guard = *app.sign_in;
  const auto now = Clock::now();
  const auto wait = guard.throttle.refuse(client, now);
  tell_refusals(app, now);
  if (wait) {
    metrics::login_refusals().inc();
    co_return SignInCheck{SignInResult::kThrottled, *wait};
  }
  const std::string configured = app.settings.ADMIN_PASSWORD;
  const bool recalled = guard.memo.recalls(configured, password);
  if (!recalled && guard.checks_running >= kMaxPasswordChecks) {
    metrics::login_refusals().inc();
    co_return SignInCheck{SignInResult::kBusy};
  }
  guard.throttle.record_failure(client, now);
  if (!recalled) {
    CheckPlace place(guard.checks_running);
    // bcrypt work: on the CPU pool, which remote work never occupies.
    auto check = [configured, &password] { return admin_password_matches(configured, password); };
    if (!co_await offload(*app.cpu, check)) {
      metrics::login_failures().inc();
      co_return SignInCheck{SignInResult::kWrongPassword};
    }
    guard.memo.remember(configured, password);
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
  guard.throttle.record_success(client);
  co_return SignInCheck{result};
}

http::Response unchecked_attempt(const SignInCheck& check, http::RouteContext& ctx) {
  ctx.trail_silent = true;
  if (check.result == SignInResult::kThrottled) {
    const std::string seconds = std::to_string(check.retry_after.count());
    http::Response refused = http::error_response(429, "登录失败次数过多，请 " + seconds + " 秒后再试");
    refused.set_header("Retry-After", seconds);
    return refused;
  }
  http::Response refused = http::error_response(503, "登录请求过多，请稍后再试");
  refused.set_header("Retry-After", "1");
  return refused;
}

}  // namespace velmora::api
