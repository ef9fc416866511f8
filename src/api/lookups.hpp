#pragma once
// Loading the records a route names.
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "storage/models/customer.hpp"
#include "storage/repository.hpp"

namespace velmora::api {

// The row with `id`, or NotFound with `detail` (the resource's own text).
template <class Row>
Row load_or_404(Database& db, std::int64_t id, const char* detail) {
  auto row = db::find<Row>(db, id);
  if (!row) throw NotFound(detail);
  return std::move(*row);
}

// The name of the customer a record belongs to; nothing when it has none or
// the customer is gone.
inline std::optional<std::string> customer_name(Database& db, const std::optional<std::int64_t>& id) {
  if (!id) return std::nullopt;
  auto c = db::find<Customer>(db, *id);
  if (!c) return std::nullopt;
  return c->name;
}

}  // namespace velmora::api
