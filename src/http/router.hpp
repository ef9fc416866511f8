#pragma once
// Routes requests to handlers: fixed segments, "{name}" segments and a
// trailing "{name:path}" catch-all; the first registered match wins. Every
// route requires the bearer check unless registered as public. Handlers
// throw ApiError (typed by kind) or ValidationError; dispatch() turns every
// outcome into an answer, and logs unexpected failures.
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

class Router {
 public:
  void add(std::string_view method, std::string_view pattern, Handler handler, unsigned flags = kProtected);
  void set_authenticator(Authenticator a) { authenticator_ = std::move(a); }


  // Never throws: unexpected failures become a 500 answer.
  awaitable<Response> dispatch(const Request& request) const;

  // For a request whose body has not been read yet: the bearer check of the
  // protected route it goes to. Its refusal when the check fails (such a body
  // need not be read: it could only earn a 422 instead, when it is not
  // JSON); else nothing, with the claims kept in `head` for dispatch().
  std::optional<Response> check_before_body(Request& head) const;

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
