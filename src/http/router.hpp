#pragma once
// Routes requests to handlers: fixed segments, "{name}" segments and a
// trailing "{name:path}" catch-all; the first registered match wins. Every
// route requires the bearer check unless registered as public. Handlers
// throw ApiError (typed by kind) or ValidationError; dispatch() turns every
// outcome into an answer, and logs unexpected failures.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "http/message.hpp"

namespace velmora::metrics {
class Counter;
}
namespace velmora::tasks {
class Task;
}

namespace velmora::http {

struct RouteContext {
  const Request& request;
  std::map<std::string, std::string, std::less<>> path_params;
  // The parsed JSON body of routes that take one; null when the body is empty.
  nlohmann::json body;
  // Claims of the caller's access token on protected routes.
  nlohmann::json user;
  // The task that watches a long operation's route while it runs.
  std::shared_ptr<tasks::Task> task;
  // Set by a handler whose request leaves no event in the trail (an attempt
  // that is counted and told elsewhere).
  bool trail_silent = false;
};

using Handler = std::function<awaitable<Response>(RouteContext&)>;
// Checks the caller of a protected route; throws Unauthorized to refuse.
using Authenticator = std::function<nlohmann::json(const Request&)>;

enum RouteFlags : unsigned {
  kProtected = 0,
  kPublic = 1u << 0,    // no bearer check
  kJsonBody = 1u << 1,  // the body is JSON: refused with 422 before the bearer check when it is not
};

// {"detail": ...} with the status of the error's kind: the one place where
// kinds become statuses.
Response error_answer(const ApiError& error);

// The most of a request's body the server reads, by who asks for what.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;  // a caller who passed the bearer check
// A public route that takes JSON (the login), or a caller who failed the
// bearer check: enough to tell JSON from something else in a small body.
inline constexpr std::size_t kAnonymousBodyLimit = 4 * 1024;

// What the server may read of a request's body, known from its head.
struct BodyAllowance {
  std::size_t limit = 0;  // past it, the answer is `refusal`, else 413
  // Nobody vouched for the caller: its body never waits on the bytes that
  // signed-in callers share (it is small, and read as it comes).
  bool anonymous = true;
  std::optional<Response> refusal;  // the bearer check's, answered instead of the route
};

class Router {
 public:
  void add(std::string_view method, std::string_view pattern, Handler handler, unsigned flags = kProtected);
  void set_authenticator(Authenticator a) { authenticator_ = std::move(a); }


  // Never throws: unexpected failures become a 500 answer.
  awaitable<Response> dispatch(const Request& request) const;

  // For a request whose body has not been read yet: how much of it to read.
  // A protected route makes the bearer check now (its claims are kept in
  // `head` for dispatch()); a caller who fails it gets its refusal, and its
  // body need not be read: it could only earn a 422 instead, when it is not
  // JSON. Public routes take a small body where they take JSON and none
  // elsewhere; so do paths and methods that match no route.
  BodyAllowance body_allowance(Request& head) const;

 private:
  struct Segment {
    std::string text;     // literal text, or the parameter name
    bool param = false;
    bool catch_all = false;
  };
  // The answers counted for one part of the API, by status. The counters
  // are looked up once per status, not per request: dispatch() runs on the
  // event loop alone, which is the only user of `by_status`.
  struct AnswerCounters {
    std::string group;
    mutable std::vector<std::pair<int, metrics::Counter*>> by_status;
    void count(int status) const;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    unsigned flags;
    AnswerCounters answers;
  };

  static bool match(const Route& route, const std::vector<std::string_view>& parts,
                    std::map<std::string, std::string, std::less<>>& params);
  // The route of `method` and `path`; `path_matched` tells a 405 from a 404.
  const Route* find(std::string_view method, std::string_view path,
                    std::map<std::string, std::string, std::less<>>& params, bool& path_matched) const;
  // The path for the log: parameters named like a token become "***".
  static std::string loggable_path(const Route& route, const RouteContext& ctx);
  static std::string route_group(const std::vector<Segment>& segments);
  awaitable<Response> run(const Route& route, RouteContext& ctx) const;

  std::vector<Route> routes_;
  AnswerCounters unmatched_{"unmatched", {}};
  Authenticator authenticator_;
};

}  // namespace velmora::http
