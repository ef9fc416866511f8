/*
 * Picks a handler by comparing a request's path, split at slashes, with the segments of each route
 * in turn. For one request the server first calls body_allowance(), which may leave the caller's
 * claims in the request, then reads the body and calls dispatch(), which looks the route up again
 * and has run() parse the body, check the caller and await the handler. Exceptions from those
 * steps become answers in run(), so dispatch() counts handled and failed requests alike.
 */
#include "http/router.hpp"

#include "core/errors.hpp"
#include "core/logging/manager.hpp"
#include "core/metrics.hpp"

namespace velmora::http {
namespace {

// A leading slash is dropped but a trailing one leaves an empty part: "/a/b/" gives a, b and "".
// The parts are views into the argument, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadRequest: return 400;
    case ErrorKind::Unauthorized: return 401;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::RemoteFailed: return 500;
    case ErrorKind::Busy: return 503;
  }
  // With no default case above, compilers can warn of a kind left out; this covers values outside
  // the enum.
  return 500;
}

Response validation_response(const nlohmann::ordered_json& entries) {
  return json_response(422, nlohmann::ordered_json{{"detail", entries}});
}

}  // namespace

Response error_answer(const ApiError& error) { return error_response(status_for(error.kind()), error.detail()); }

void Router::add(std::string_view method, std::string_view pattern, Handler handler, unsigned flags) {
  Route r{std::string(method), {}, std::move(handler), flags, {}};
  for (std::string_view part : split_path(pattern)) {
    Segment s;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      s.param = true;
      // "{rest:path}" gives the name rest and a catch-all; any other suffix is dropped, so
      // "{id:int}" is a plain parameter id.
      if (auto colon = name.find(':'); colon != std::string_view::npos) {
        s.catch_all = name.substr(colon + 1) == "path";
        name = name.substr(0, colon);
      }
      s.text = std::string(name);
    } else {
      s.text = std::string(part);
    }
    r.segments.push_back(std::move(s));
  }
  r.answers.group = route_group(r.segments);
  // find() hands out pointers into this vector and run() holds on to a route across its awaits, so
  // no route may be added while requests are in progress.
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& parts,
                   std::map<std::string, std::string, std::less<>>& params) {
  // A route that failed halfway may have left values here.
  params.clear();
  std::size_t i = 0;
  for (const Segment& seg : route.segments) {
    if (seg.catch_all) {
      // The remainder, slashes included; may be empty.
      std::string rest;
      // For "/files/{p:path}", the path "/files/a/b" gives p "a/b" and "/files" gives "".
      for (std::size_t k = i; k < parts.size(); ++k) {
        if (k > i) rest += '/';
        rest += parts[k];
      }
      params[seg.text] = std::move(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.param) {
      // So "/nodes/" is no match for "/nodes/{id}".
      if (parts[i].empty()) return false;
      params[seg.text] = std::string(parts[i]);
    } else if (seg.text != parts[i]) {
      return false;
    }
    ++i;
  }
  return i == parts.size();
}

const Router::Route* Router::find(std::string_view method_name, std::string_view path,
                                  std::map<std::string, std::string, std::less<>>& params,
                                  bool& path_matched) const {
  const std::vector<std::string_view> parts = split_path(path);
  const std::string_view method = method_name == "HEAD" ? "GET" : method_name;
  path_matched = false;
  for (const Route& r : routes_) {
    if (!match(r, parts, params)) continue;
    path_matched = true;
    // Another method on the same path does not end the search: a later route may fit.
    if (r.method == method) return &r;
  }
  return nullptr;
}

awaitable<Response> Router::dispatch(const Request& request) const {
  std::map<std::string, std::string, std::less<>> params;
  bool path_matched = false;
  const Route* found = find(request.method, request.path, params, path_matched);
  if (!found) {
    Response refused = error_response(path_matched ? 405 : 404, path_matched ? "Method Not Allowed" : "Not Found");
    unmatched_.count(refused.status);
    co_return refused;
  }
  // The context refers to the request, which must outlive this coroutine.
  RouteContext ctx{request, std::move(params), nullptr, nullptr, nullptr, false};
  Response res = co_await run(*found, ctx);
  found->answers.count(res.status);
  co_return res;
}

// The part of the API a route belongs to ("nodes" for /api/nodes/...), a
// fixed set whatever paths clients send.
std::string Router::route_group(const std::vector<Segment>& seg) {
  // "/api/nodes/{id}" counts as nodes, "/{p:path}" as frontend.
  if (seg.size() >= 2 && seg[0].text == "api" && !seg[1].param) return seg[1].text;
  if (!seg.empty() && !seg[0].param && seg[0].text != "api") return seg[0].text;
  return "frontend";
}

void Router::AnswerCounters::count(int status) const {
  for (const auto& [known, counter] : by_status)
    if (known == status) return counter->inc();
  metrics::Counter& counter = metrics::counter("velmora_http_requests_total",
                                               "HTTP requests answered, by part of the API and status",
                                               {{"group", group}, {"status", std::to_string(status)}});
  // The registry's counter is kept by address, so it must stay where it is.
  by_status.emplace_back(status, &counter);
  counter.inc();
}

BodyAllowance Router::body_allowance(Request& head) const {
  std::map<std::string, std::string, std::less<>> params;
  bool path_matched = false;
  const Route* found = find(head.method, head.path, params, path_matched);
  if (!found) return {};
  // A limit of 0 has the server answer 413 to any body that is not empty.
  if (found->flags & kPublic) return {(found->flags & kJsonBody) ? kAnonymousBodyLimit : 0, true, std::nullopt};
  if (!authenticator_) return {kBodyLimit, false, std::nullopt};
  try {
    head.bearer_claims = authenticator_(head);
  } catch (const ApiError& e) {
    // The claims stay null, so when a body within this limit is read, run() repeats the check
    // after its JSON test and refuses there.
    return {kAnonymousBodyLimit, true, error_answer(e)};
  }
  return {kBodyLimit, false, std::nullopt};
}

std::string Router::loggable_path(const Route& route, const RouteContext& ctx) {
  std::string out;
  for (const Segment& seg : route.segments) {
    out += '/';
    if (!seg.param) {
      out += seg.text;
    } else if (seg.text.find("token") != std::string::npos) {
      out += "***";
    } else {
      out += ctx.path_params.at(seg.text);
    }
  }
  return out.empty() ? "/" : out;
}

awaitable<Response> Router::run(const Route& route, RouteContext& ctx) const {
  try {
    if ((route.flags & kJsonBody) && !ctx.request.body.empty()) {
      try {
        ctx.body = nlohmann::json::parse(ctx.request.body);
      } catch (const nlohmann::json::exception& e) {
        // Syntax errors carry their position; a number too large for a
        // double (out_of_range) does not.
        const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e);
        nlohmann::ordered_json entry;
        entry["type"] = "json_invalid";
        // byte counts from 1 and loc from 0: a body wrong at its first character gives ["body",
        // 0]. Without a position it is 0 too.
        entry["loc"] = {"body", syntax && syntax->byte > 0 ? syntax->byte - 1 : 0};
        entry["msg"] = "JSON decode error";
        co_return validation_response(nlohmann::ordered_json::array({entry}));
      }
    }
    // Claims already found by body_allowance() are reused, so the authenticator need not run
    // twice.
    if (!(route.flags & kPublic) && authenticator_)
      ctx.user = ctx.request.bearer_claims.is_null() ? authenticator_(ctx.request) : ctx.request.bearer_claims;
    // Awaited here rather than handed on, so that what the handler throws reaches the catches
    // below.
    co_return co_await route.handler(ctx);
  } catch (const ApiError& e) {
    co_return error_answer(e);
  } catch (const ValidationError& e) {
    co_return validation_response(e.entries());
  } catch (const std::exception&) {
    // Neither the query nor a token of the path: both may carry secrets.
    logging::get_logger("http").exception(ctx.request.method + " " + loggable_path(route, ctx) + " 处理失败");
  }
  co_return text_response(500, "Internal Server Error", "text/plain; charset=utf-8");
}

}  // namespace velmora::http
