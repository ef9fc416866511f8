/*
 * Answers CORS preflights outright and marks ordinary answers, echoing the caller's Origin in
 * both, since browsers refuse a "*" origin together with credentials.
 */
#include "http/cors.hpp"

namespace velmora::http {

std::optional<Response> cors_preflight(const Request& req) {
  if (req.method != "OPTIONS") return std::nullopt;
  auto origin = req.header("Origin");
  auto method = req.header("Access-Control-Request-Method");
  // OPTIONS without both headers is no preflight: the server then routes it like any other
  // request.
  if (!origin || !method) return std::nullopt;
  Response r = text_response(200, "OK", "text/plain; charset=utf-8");
  r.set_header("Access-Control-Allow-Origin", std::string(*origin));
  r.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  r.set_header("Access-Control-Max-Age", "600");
  r.set_header("Access-Control-Allow-Credentials", "true");
  if (auto headers = req.header("Access-Control-Request-Headers"))
    r.set_header("Access-Control-Allow-Headers", std::string(*headers));
  // The answer depends on Origin, so a cache must keep one copy per origin.
  r.set_header("Vary", "Origin");
  return r;
}

void apply_cors(const Request& req, Response& res) {
  auto origin = req.header("Origin");
  if (!origin) return;
  res.set_header("Access-Control-Allow-Origin", std::string(*origin));
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Vary", "Origin");
}

}  // namespace velmora::http
