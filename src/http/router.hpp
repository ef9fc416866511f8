#pragma once
// Routes requests to handlers: fixed segments, "{name}" segments and a
// trailing "{name:path}" catch-all; the first registered match wins. Every
// route requires the bearer check unless registered as public. Handlers
// throw HttpError / ValidationError; dispatch() turns every outcome into an
// answer.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/asio.hpp"
#include "http/message.hpp"

namespace velmora::http {

struct RouteContext {
  const Request& request;
  std::map<std::string, std::string, std::less<>> path_params;
  // The parsed JSON body of routes that take one; null when the body is empty.
  nlohmann::json body;
  // Claims of the caller's access token on protected routes.
  nlohmann::json user;
};

using Handler = std::function<awaitable<Response>(RouteContext&)>;
// Checks the caller of a protected route; throws HttpError to refuse.
using Authenticator = std::function<nlohmann::json(const Request&)>;

enum RouteFlags : unsigned {
  kProtected = 0,
  kPublic = 1u << 0,    // no bearer check
  kJsonBody = 1u << 1,  // the body is JSON: refused with 422 before the bearer check when it is not
};

class Router {
 public:
  void add(std::string_view method, std::string_view pattern, Handler handler, unsigned flags = kProtected);
  void set_authenticator(Authenticator a) { authenticator_ = std::move(a); }

  // Registers routes under a common prefix.
  class Group {
   public:
    Group(Router& r, std::string prefix) : router_(r), prefix_(std::move(prefix)) {}
    void get(std::string_view p, Handler h, unsigned f = kProtected) { router_.add("GET", prefix_ + std::string(p), std::move(h), f); }
    void post(std::string_view p, Handler h, unsigned f = kProtected) { router_.add("POST", prefix_ + std::string(p), std::move(h), f | kJsonBody); }
    void put(std::string_view p, Handler h, unsigned f = kProtected) { router_.add("PUT", prefix_ + std::string(p), std::move(h), f | kJsonBody); }
    void patch(std::string_view p, Handler h, unsigned f = kProtected) { router_.add("PATCH", prefix_ + std::string(p), std::move(h), f | kJsonBody); }
    void del(std::string_view p, Handler h, unsigned f = kProtected) { router_.add("DELETE", prefix_ + std::string(p), std::move(h), f); }

   private:
    Router& router_;
    std::string prefix_;
  };
  Group group(std::string prefix) { return Group(*this, std::move(prefix)); }

  // Never throws: unexpected failures become a 500 answer.
  awaitable<Response> dispatch(const Request& request) const;

 private:
  struct Segment {
    std::string text;     // literal text, or the parameter name
    bool param = false;
    bool catch_all = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    unsigned flags;
  };

  static bool match(const Route& route, const std::vector<std::string_view>& parts,
                    std::map<std::string, std::string, std::less<>>& params);
  awaitable<Response> run(const Route& route, RouteContext& ctx) const;

  std::vector<Route> routes_;
  Authenticator authenticator_;
};

}  // namespace velmora::http
