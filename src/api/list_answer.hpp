#pragma once
// The answer of every list route: {"items": [...], "total": n}.
#include <cstdint>
#include <vector>

#include "http/message.hpp"
#include "schemas/record.hpp"

namespace velmora::api {

template <class T>
http::Response list_answer(const std::vector<T>& items, std::int64_t total) {
  schema::OJson body = schema::OJson::object();
  body["items"] = schema::to_json_value(items);
  body["total"] = total;
  return http::json_response(body);
}

// "%keyword%" for SQL LIKE: ASCII case is ignored and % and _ stay wildcards.
inline std::string like_pattern(const std::string& keyword) { return "%" + keyword + "%"; }

}  // namespace velmora::api
