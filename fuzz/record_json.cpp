// Request records from raw bytes, as the handlers get them: the body parsed
// as JSON the way the router does it, then read into every body record of
// the API; the string members of a top-level object as a query string, read
// into every query record. Reading never throws (problems are collected for
// the 422 answer), and a record that was accepted reads back as itself once
// written out (as JSON, and for queries as query text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/params.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "schemas/auth.hpp"
#include "schemas/common.hpp"
#include "schemas/customer.hpp"
#include "schemas/domain.hpp"
#include "schemas/logs.hpp"
#include "schemas/node.hpp"
#include "schemas/server.hpp"
#include "schemas/socks5.hpp"
#include "schemas/subscriber.hpp"
#include "support/check.hpp"

namespace schema = velmora::schema;
namespace http = velmora::http;
using schema::Json;
using schema::OJson;
using velmora::fuzz::shown;

namespace {

// Every collected problem is an answer entry: type, where, message.
void check_entries(const schema::Errors& errs, std::string_view source) {
  for (const auto& e : errs.entries()) {
    FUZZ_CHECK(e.is_object() && e.contains("type") && e["type"].is_string() && e.contains("msg") &&
                   e["msg"].is_string(),
               e.dump());
    FUZZ_CHECK(e.contains("loc") && e["loc"].is_array() && !e["loc"].empty() && e["loc"][0] == source, e.dump());
  }
  // The answer is written with strict UTF-8: nothing collected may break it.
  (void)errs.entries().dump();
}

// A URL's text for each member of a written record; null stays out.
std::vector<std::pair<std::string, std::string>> as_query(const OJson& written) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : written.items()) {
    if (value.is_null()) continue;
    out.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

template <class R, bool kWritable = true>
void body_record(const http::RouteContext& ctx) {
  velmora::api::Body<R> body;
  schema::Errors errs;
  body.parse(ctx, errs);
  check_entries(errs, "body");
  if constexpr (kWritable) {
    if (!errs.empty()) return;
    const OJson written = schema::to_json(*body);
    const std::string text = written.dump();
    http::Request request;
    http::RouteContext again_ctx{request, {}, Json::parse(text), nullptr};
    velmora::api::Body<R> again;
    schema::Errors again_errs;
    again.parse(again_ctx, again_errs);
    FUZZ_CHECK(again_errs.empty(), "written as " + shown(text) + ", refused: " + again_errs.entries().dump());
    FUZZ_CHECK(schema::to_json(*again) == written,
               "written as " + shown(text) + ", reads back as " + schema::to_json(*again).dump());
  }
}

template <class R>
void query_record(const http::RouteContext& ctx) {
  velmora::api::Query<R> query;
  schema::Errors errs;
  query.parse(ctx, errs);
  check_entries(errs, "query");
  if (!errs.empty()) return;

  const OJson written = schema::to_json(*query);
  http::Request request;
  request.query = as_query(written);
  http::RouteContext again_ctx{request, {}, nullptr, nullptr};
  velmora::api::Query<R> again;
  schema::Errors again_errs;
  again.parse(again_ctx, again_errs);
  FUZZ_CHECK(again_errs.empty(), "written as " + written.dump() + ", refused: " + again_errs.entries().dump());
  FUZZ_CHECK(schema::to_json(*again) == written,
             "written as " + written.dump() + ", reads back as " + schema::to_json(*again).dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);

  // As the router reads a JSON body: nothing for an empty one. What the
  // parser refuses never reaches a record; the answer to it is the HTTP
  // layer's, which the http_request target covers.
  Json body;
  if (!raw.empty()) {
    try {
      body = Json::parse(raw);
    } catch (const Json::exception&) {
      return 0;
    }
  }

  http::Request request;
  request.body = raw;
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (value.is_string()) request.query.emplace_back(key, value.get<std::string>());
      else if (value.is_number() || value.is_boolean()) request.query.emplace_back(key, value.dump());
    }
  }
  http::RouteContext ctx{request, {}, body, nullptr, nullptr, false};
  for (const auto& [key, value] : request.query) ctx.path_params.emplace(key, value);

  body_record<schema::LoginRequest>(ctx);
  body_record<schema::ChangePasswordRequest>(ctx);
  body_record<schema::CustomerCreate>(ctx);
  body_record<schema::CustomerUpdate>(ctx);
  body_record<schema::ServerCreate>(ctx);
  body_record<schema::ServerUpdate>(ctx);
  body_record<schema::Socks5Create>(ctx);
  body_record<schema::Socks5BatchCreate>(ctx);
  body_record<schema::Socks5Update>(ctx);
  body_record<schema::ParseRequest>(ctx);
  body_record<schema::DomainCreate>(ctx);
  body_record<schema::DomainUpdate>(ctx);
  // Read only: schema::to_json() of a std::optional<std::vector<...>> member
  // does not compile (the vector overload is declared after the optional one).
  body_record<schema::NodeDeployRequest, false>(ctx);
  body_record<schema::NodeSettingsRequest>(ctx);
  body_record<schema::SubscriberCreate>(ctx);
  body_record<schema::SubscriberUpdate>(ctx);
  body_record<schema::SubscriberSettingsRequest>(ctx);
  body_record<schema::SubscriberBatchCreate>(ctx);

  query_record<schema::PageQuery>(ctx);
  query_record<schema::CustomerListQuery>(ctx);
  query_record<schema::ServerListQuery>(ctx);
  query_record<schema::InitQuery>(ctx);
  query_record<schema::Socks5ListQuery>(ctx);
  query_record<schema::DomainListQuery>(ctx);
  query_record<schema::NodeListQuery>(ctx);
  query_record<schema::SubscriberListQuery>(ctx);
  query_record<schema::NodeSubscriberListQuery>(ctx);
  query_record<schema::LogContentQuery>(ctx);
  query_record<schema::LogSearchQuery>(ctx);
  query_record<schema::LogClearQuery>(ctx);

  // Integer path parameters ("/api/servers/{server_id}") from the same texts.
  for (const auto& [key, value] : ctx.path_params) {
    velmora::api::PathId id{key.c_str()};
    schema::Errors errs;
    id.parse(ctx, errs);
    check_entries(errs, "path");
  }
  return 0;
}
