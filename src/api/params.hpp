#pragma once
// Request parameters of a handler, validated together:
//
//   PathId id{"customer_id"};
//   Body<CustomerUpdate> body;
//   validate(ctx, id, body);
//   ... *id, body->name ...
//
// Every problem of every source is collected; when there is any, the request
// is answered 422 and the handler goes no further. (The parsed values live
// in the parameter objects rather than in a returned tuple: g++ 12 miscompiles
// structured bindings inside coroutines.)
#include <cstdint>
#include <string>

#include "http/router.hpp"
#include "schemas/record.hpp"

namespace velmora::api {

// An integer path parameter.
struct PathId {
  explicit PathId(const char* n) : name(n) {}
  const char* name;
  std::int64_t value = 0;
  void parse(const http::RouteContext& ctx, schema::Errors& errs) {
    auto it = ctx.path_params.find(name);
    schema::Json raw = it == ctx.path_params.end() ? schema::Json() : schema::Json(it->second);
    schema::parse_value(raw, value, schema::OJson{"path", name}, errs);
  }
  std::int64_t operator*() const { return value; }
};

// A text path parameter (tokens, file names).
struct PathText {
  explicit PathText(const char* n) : name(n) {}
  const char* name;
  std::string value;
  void parse(const http::RouteContext& ctx, schema::Errors&) {
    auto it = ctx.path_params.find(name);
    if (it != ctx.path_params.end()) value = it->second;
  }
  const std::string& operator*() const { return value; }
};

// The query string as a record; a repeated name keeps its last value.
template <schema::Record R>
struct Query {
  R value{};
  void parse(const http::RouteContext& ctx, schema::Errors& errs) {
    schema::Json obj = schema::Json::object();
    for (const auto& kv : ctx.request.query) obj[kv.first] = kv.second;
    schema::parse_value(obj, value, schema::OJson::array({"query"}), errs);
  }
  const R& operator*() const { return value; }
  const R* operator->() const { return &value; }
};

// The JSON body as a record.
template <schema::Record R>
struct Body {
  R value{};
  void parse(const http::RouteContext& ctx, schema::Errors& errs) {
    value = schema::parse_record<R>(ctx.body, schema::OJson::array({"body"}), errs);
  }
  const R& operator*() const { return value; }
  const R* operator->() const { return &value; }
};

template <class... Specs>
void validate(const http::RouteContext& ctx, Specs&... specs) {
  schema::Errors errs;
  (specs.parse(ctx, errs), ...);
  errs.raise_if_any();
}

}  // namespace velmora::api
