#pragma once
// List routes: one page of rows with the total, and the answer
// {"items": [...], "total": n}.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "schemas/record.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

template <class Row>
struct Page {
  std::vector<Row> rows;
  std::int64_t total = 0;
};

// The rows `where` selects, newest first, on the page `query` names
// (anything with page_size and offset()).
// A page past the last one whose offset fits 64 bits is refused like any
// parameter out of range (it would otherwise wrap round to other rows).
template <class Query>
void require_reachable_page(const Query& query) {
  // page >= 1 and page_size >= 1 are validated: neither side can overflow.
  const std::int64_t last_offset_page = std::numeric_limits<std::int64_t>::max() / query.page_size;
  if (query.page - 1 <= last_offset_page) return;
  const std::int64_t last = last_offset_page + 1;  // page_size > 1 here, so this fits
  schema::Errors errs;
  errs.add(schema::OJson{"query", "page"}, "less_than_equal",
           "Input should be less than or equal to " + std::to_string(last), schema::OJson{{"le", last}});
  errs.raise_if_any();
}

template <class Row, class Query>
Page<Row> page_of(Database& db, const db::Where& where, const Query& query) {
  require_reachable_page(query);
  Page<Row> page;
  page.total = db::count<Row>(db, where.sql(), where.params());
  page.rows = db::select<Row>(db, where.sql() + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                              where.params(), query.page_size, query.offset());
  return page;
}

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
