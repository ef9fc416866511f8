// /api/events: the event trail, newest first, by object and outcome; and
// the last failure of objects in error (the node list shows its reason).
#include <charconv>

#include "api/params.hpp"
#include "api/resource.hpp"
#include "api/routers.hpp"
#include "storage/event_trail.hpp"

namespace velmora::schema {

// The trail's query, read from the query string as it is.
template <>
struct RecordFields<db::TrailQuery> {
  // Describes a storage type to the query parser from outside, so that the type itself needs no
  // knowledge of the API. Pages count from 1, and a page holds 1 to 200 events.
  static constexpr auto get() {
    using R = db::TrailQuery;
    return std::tuple{opt("object_type", &R::object_type),
                      opt("object_id", &R::object_id),
                      opt("ok", &R::ok),
                      opt("action", &R::action),
                      opt("page", &R::page).ge(1),
                      opt("page_size", &R::page_size).ge(1).le(200)};
  }
};

}  // namespace velmora::schema

namespace velmora::api {

using http::Response;
using http::RouteContext;

namespace {

struct FailuresQuery {
  std::string object_type;
  // Kept as text here; failures() splits and checks it.
  std::string ids;  // comma-separated
  static constexpr auto fields() {
    using R = FailuresQuery;
    return std::tuple{schema::req("object_type", &R::object_type), schema::req("ids", &R::ids)};
  }
};

// Shared by both routes, so an event looks the same in the list and among the failures. An event
// without an object id shows null and does not drop the key.
nlohmann::ordered_json event_json(const db::TrailEvent& e) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = e.id;
  out["created_at"] = e.at.to_iso();
  out["object_type"] = e.object_type;
  out["object_id"] = e.object_id ? nlohmann::ordered_json(*e.object_id) : nlohmann::ordered_json(nullptr);
  out["object_name"] = e.object_name;
  out["action"] = e.action;
  out["ok"] = e.ok;
  out["reason"] = e.reason;
  out["ip_address"] = e.address;
  return out;
}

class EventsApi {
 public:
  static constexpr std::string_view kPrefix = "/api/events";
  static std::vector<Route<EventsApi>> routes() {
    return {{"GET", "", &EventsApi::list}, {"GET", "/failures", &EventsApi::failures}};
  }

  explicit EventsApi(AppContext& app) : db_(*app.db) {}

  awaitable<Response> list(RouteContext& ctx) {
    Query<db::TrailQuery> q;
    validate(ctx, q);
    const db::TrailPage page = db::list_events(db_, *q);
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const db::TrailEvent& e : page.items) items.push_back(event_json(e));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["items"] = std::move(items);
    // The total comes from the store and not from the number of items, which is just this page.
    out["total"] = page.total;
    co_return http::json_response(out);
  }

  // {"<id>": event, ...} for the ids (at most 200) that have a failure.
  awaitable<Response> failures(RouteContext& ctx) {
    Query<FailuresQuery> q;
    validate(ctx, q);
    std::vector<std::int64_t> ids;
    std::string_view rest = q->ids;
    // Stops after 200 ids; what follows is ignored without being checked. "7,12" gives 7, then 12.
    // A trailing comma leaves an empty rest and ends the loop normally.
    while (!rest.empty() && ids.size() < 200) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      std::int64_t id = 0;
      // An empty item, as in "7,,12", has no digits and is refused, as are zero and negative
      // numbers. One bad item refuses the whole request.
      if (std::from_chars(item.data(), item.data() + item.size(), id).ec != std::errc() || id <= 0)
        throw BadRequest("ids 应为以逗号分隔的编号");
      ids.push_back(id);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // JSON object keys must be text, so the id is converted. The caller has to expect missing
    // keys, since ids without a failure have no entry.
    for (const auto& [id, e] : db::last_failures(db_, q->object_type, ids)) out[std::to_string(id)] = event_json(e);
    co_return http::json_response(out);
  }

 private:
  Database& db_;
};

}  // namespace

void mount_events(http::Router& router, AppContext& app) { mount_resource<EventsApi>(router, app); }

}  // namespace velmora::api
