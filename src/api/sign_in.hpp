#pragma once
// The check behind every route that asks for the operator's password: the
// login, and turning the second factor off. Each attempt counts against the
// caller's address in the sign-in throttle before anything is checked, so
// attempts side by side cannot exceed the limit; only a full pass (password
// and, when on, the second factor) clears the count. A wrong one-time code
// or recovery code costs an attempt just as a wrong password does. Attempts
// are counted by network (an IPv6 /64 as one), and a refused one costs no
// password check and no line of its own in the trail.
#include <chrono>
#include <string>

#include "api/context.hpp"
#include "core/async.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "operations/second_factor.hpp"

namespace velmora::api {

enum class SignInResult {
  kThrottled,      // too many failures from this network: nothing was checked
  kBusy,           // too many password checks under way: nothing was checked
  kWrongPassword,
  kCodeMissing,    // the second factor is on and neither code came
  kCodeWrong,      // not a current, unused one-time code or recovery code
  kPassed,
  kPassedWithRecoveryCode,  // one recovery code fewer now
};

struct SignInCheck {
  SignInResult result = SignInResult::kWrongPassword;
  std::chrono::seconds retry_after{0};  // with kThrottled
};

awaitable<SignInCheck> check_sign_in(AppContext& app, const std::string& client, std::string password,
                                     operations::SecondFactorProof proof);

// The answer to an attempt that was not checked: 429 with Retry-After for
// kThrottled, else (kBusy) 503. Such an attempt leaves no event of its own:
// the refusals are told per network and window.
http::Response unchecked_attempt(const SignInCheck& check, http::RouteContext& ctx);

// The current time as the one-time codes count it.
std::int64_t unix_now();

}  // namespace velmora::api
