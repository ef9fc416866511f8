#pragma once
// Generic reading and writing of rows through their Table<Row> columns.
// Stored forms: date-times "YYYY-MM-DD HH:MM:SS.ffffff", booleans 1/0,
// enumerations by their stored text, null for empty optionals.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/datetime.hpp"
#include "security/secret.hpp"
#include "storage/column.hpp"
#include "storage/database.hpp"
#include "storage/id_high_water.hpp"
#include "domain/enums.hpp"

namespace velmora::db {

// ---- values -> parameters ----
inline void bind_value(SQLite::Statement& s, int i, std::nullopt_t) { s.bind(i); }
inline void bind_value(SQLite::Statement& s, int i, std::int64_t v) { s.bind(i, static_cast<std::int64_t>(v)); }
inline void bind_value(SQLite::Statement& s, int i, int v) { s.bind(i, v); }
inline void bind_value(SQLite::Statement& s, int i, bool v) { s.bind(i, v ? 1 : 0); }
inline void bind_value(SQLite::Statement& s, int i, double v) { s.bind(i, v); }
inline void bind_value(SQLite::Statement& s, int i, const std::string& v) { s.bind(i, v); }
inline void bind_value(SQLite::Statement& s, int i, std::string_view v) { s.bind(i, std::string(v)); }
inline void bind_value(SQLite::Statement& s, int i, const char* v) { s.bind(i, std::string(v)); }
inline void bind_value(SQLite::Statement& s, int i, const DateTime& v) { s.bind(i, v.to_db()); }
inline void bind_value(SQLite::Statement& s, int i, const SealedSecret& v) { s.bind(i, v.token()); }
template <StoredEnum E>
void bind_value(SQLite::Statement& s, int i, E v) {
  s.bind(i, std::string(enum_stored(v)));
}
template <class T>
void bind_value(SQLite::Statement& s, int i, const std::optional<T>& v) {
  if (v) bind_value(s, i, *v);
  else s.bind(i);
}

// Parameters collected at run time, for filters built from a request.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlParams = std::vector<SqlValue>;

inline void bind_value(SQLite::Statement& s, int i, const SqlValue& v) {
  std::visit([&](const auto& x) {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::nullptr_t>) s.bind(i);
    else bind_value(s, i, x);
  }, v);
}

template <class T>
void bind_next(SQLite::Statement& s, int& i, const T& v) {
  bind_value(s, ++i, v);
}
inline void bind_next(SQLite::Statement& s, int& i, const SqlParams& ps) {
  for (const SqlValue& p : ps) bind_value(s, ++i, p);
}

template <class... P>
void bind_all(SQLite::Statement& s, const P&... params) {
  int i = 0;
  (bind_next(s, i, params), ...);
  (void)i;
}

// A WHERE clause assembled from optional filters.
class Where {
 public:
  Where& add(std::string condition, SqlValue value) { return add(std::move(condition), SqlParams{std::move(value)}); }
  // A condition with several placeholders.
  Where& add(std::string condition, SqlParams values) {
    sql_ += sql_.empty() ? "WHERE " : " AND ";
    sql_ += condition;
    for (SqlValue& v : values) params_.push_back(std::move(v));
    return *this;
  }
  const std::string& sql() const { return sql_; }
  const SqlParams& params() const { return params_; }

 private:
  std::string sql_;
  SqlParams params_;
};

// ---- columns -> values ----

// A stored value that is not of its column's kind: a date-time that does not
// parse, an enumeration text that names no member, text in a number column.
struct UnreadableValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void require_number(const SQLite::Column& c) {
  if (c.isText() || c.isBlob()) throw UnreadableValue(std::string("text in number column ") + c.getName());
}
inline void read_value(const SQLite::Column& c, std::int64_t& v) {
  require_number(c);
  v = c.getInt64();
}
inline void read_value(const SQLite::Column& c, bool& v) {
  require_number(c);
  v = c.getInt64() != 0;
}
inline void read_value(const SQLite::Column& c, double& v) {
  require_number(c);
  v = c.getDouble();
}
inline void read_value(const SQLite::Column& c, std::string& v) { v = c.getString(); }
inline void read_value(const SQLite::Column& c, SealedSecret& v) { v = SealedSecret(c.getString()); }
inline void read_value(const SQLite::Column& c, DateTime& v) {
  auto d = DateTime::parse_db(c.getString());
  if (!d) throw UnreadableValue(std::string("unreadable date-time in column ") + c.getName());
  v = *d;
}
template <StoredEnum E>
void read_value(const SQLite::Column& c, E& v) {
  auto e = enum_from_stored<E>(c.getString());
  if (!e) throw UnreadableValue(std::string("unknown enumeration text in column ") + c.getName());
  v = *e;
}
template <class T>
void read_value(const SQLite::Column& c, std::optional<T>& v) {
  if (c.isNull()) {
    v.reset();
  } else {
    T t{};
    read_value(c, t);
    v = std::move(t);
  }
}

// ---- table metadata ----
template <class Row>
const std::string& column_list() {
  static const std::string list = [] {
    std::string out;
    std::apply([&](const auto&... c) { ((out += (out.empty() ? "" : ", "), out += c.name), ...); },
               Table<Row>::columns());
    return out;
  }();
  return list;
}

// One unreadable stored value must not make the whole row, and with it a
// list or a subscription, unreadable: the field keeps its default (null for
// an optional one) and the log says so, once per column.
void warn_unreadable(std::string_view table, std::string_view column, std::int64_t row_id);

template <class T>
void read_field(SQLite::Statement& s, int i, T& field, std::string_view table, std::int64_t row_id) {
  try {
    read_value(s.getColumn(i), field);
  } catch (const UnreadableValue&) {
    warn_unreadable(table, s.getColumnName(i), row_id);
  }
}

template <class Row>
Row read_row(SQLite::Statement& s) {
  Row row{};
  int i = 0;
  // The id comes first, so each later field knows its row.
  std::apply([&](const auto&... c) { (read_field(s, i++, row.*(c.member), Table<Row>::name, row.id), ...); },
             Table<Row>::columns());
  return row;
}

// ---- queries ----

// Rows of `Row` matching `tail` (the SQL after "FROM <table>": WHERE, ORDER
// BY, LIMIT), with `params` bound to its placeholders.
template <class Row, class... P>
std::vector<Row> select(Database& db, std::string_view tail, const P&... params) {
  SQLite::Statement s(db.connection(), "SELECT " + column_list<Row>() + " FROM " +
                                           Table<Row>::name + " " + std::string(tail));
  bind_all(s, params...);
  std::vector<Row> out;
  while (s.executeStep()) out.push_back(read_row<Row>(s));
  return out;
}

template <class Row, class... P>
std::optional<Row> select_one(Database& db, std::string_view tail, const P&... params) {
  auto rows = select<Row>(db, std::string(tail) + " LIMIT 1", params...);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

template <class Row>
std::optional<Row> find(Database& db, std::int64_t id) {
  return select_one<Row>(db, "WHERE id = ?", id);
}

template <class Row, class... P>
std::int64_t count(Database& db, std::string_view tail, const P&... params) {
  SQLite::Statement s(db.connection(),
                      std::string("SELECT count(*) FROM ") + Table<Row>::name + " " + std::string(tail));
  bind_all(s, params...);
  s.executeStep();
  return s.getColumn(0).getInt64();
}

// One value from an arbitrary query (aggregates and the like).
template <class T, class... P>
T scalar(Database& db, std::string_view sql, const P&... params) {
  SQLite::Statement s(db.connection(), std::string(sql));
  bind_all(s, params...);
  T v{};
  if (s.executeStep()) read_value(s.getColumn(0), v);
  return v;
}

// Runs a statement that returns no rows; gives the number of changed rows.
template <class... P>
int execute(Database& db, std::string_view sql, const P&... params) {
  SQLite::Statement s(db.connection(), std::string(sql));
  bind_all(s, params...);
  return s.exec();
}

// ---- writes (inside Database::write) ----

namespace detail {
inline void stamp(DateTime& field, const DateTime& now) { field = now; }
inline void stamp(std::optional<DateTime>& field, const DateTime& now) { field = now; }
inline bool unset(const DateTime& field) { return field == DateTime{}; }
inline bool unset(const std::optional<DateTime>& field) { return !field; }

inline void require_write(Database& db) {
  if (!db.in_write()) throw std::logic_error("row written outside a write transaction");
}
}  // namespace detail

// Inserts `row`; fills its id, and its created_at/updated_at when unset.
template <class Row>
void insert(Database& db, Row& row) {
  detail::require_write(db);
  const DateTime now = DateTime::now();
  if constexpr (requires { row.created_at; })
    if (detail::unset(row.created_at)) detail::stamp(row.created_at, now);
  if constexpr (requires { row.updated_at; })
    if (detail::unset(row.updated_at)) detail::stamp(row.updated_at, now);

  // Ids that other rows may still name are never given twice; elsewhere the
  // id column is left out unless set, so SQLite assigns max(id) + 1.
  if (keeps_ids(Table<Row>::name)) {
    if (row.id == 0) row.id = next_id(db.connection(), Table<Row>::name);
    else note_id(db.connection(), Table<Row>::name, row.id);
  }
  const bool with_id = row.id != 0;
  std::string names, marks;
  std::apply(
      [&](const auto&... c) {
        (([&] {
           if (!with_id && std::string_view(c.name) == "id") return;
           names += (names.empty() ? "" : ", ");
           names += c.name;
           marks += (marks.empty() ? "?" : ", ?");
         }()),
         ...);
      },
      Table<Row>::columns());
  SQLite::Statement s(db.connection(), std::string("INSERT INTO ") + Table<Row>::name + " (" +
                                           names + ") VALUES (" + marks + ")");
  int i = 0;
  std::apply(
      [&](const auto&... c) {
        (([&] {
           if (!with_id && std::string_view(c.name) == "id") return;
           bind_value(s, ++i, row.*(c.member));
         }()),
         ...);
      },
      Table<Row>::columns());
  s.exec();
  if (!with_id) row.id = db.connection().getLastInsertRowid();
}

// Writes every column of `row` and stamps updated_at.
template <class Row>
void update(Database& db, Row& row) {
  detail::require_write(db);
  if constexpr (requires { row.updated_at; }) detail::stamp(row.updated_at, DateTime::now());
  std::string sets;
  std::apply([&](const auto&... c) { ((sets += (sets.empty() ? "" : ", "), sets += c.name, sets += " = ?"), ...); },
             Table<Row>::columns());
  SQLite::Statement s(db.connection(),
                      std::string("UPDATE ") + Table<Row>::name + " SET " + sets + " WHERE id = ?");
  int i = 0;
  std::apply([&](const auto&... c) { (bind_value(s, ++i, row.*(c.member)), ...); }, Table<Row>::columns());
  bind_value(s, ++i, row.id);
  s.exec();
}

// True when some column other than the update stamp differs.
template <class Row>
bool differs(const Row& a, const Row& b) {
  bool diff = false;
  std::apply(
      [&](const auto&... c) {
        ((diff = diff || (std::string_view(c.name) != "updated_at" && !(a.*(c.member) == b.*(c.member)))), ...);
      },
      Table<Row>::columns());
  return diff;
}

// Writes `row` only when it differs from `before`, as it was loaded.
template <class Row>
bool update_if_changed(Database& db, Row& row, const Row& before) {
  if (!differs(row, before)) return false;
  update(db, row);
  return true;
}

// How the outcome of remote work is written: onto the row as it is now (it
// may have been edited while the work ran), inside one write. A row deleted
// meanwhile stays deleted and nothing is written; the caller still answers
// the outcome, since the remote work did happen. True when written.
template <class Row, class F>
bool update_current(Database& db, std::int64_t id, F&& apply) {
  return db.write([&] {
    std::optional<Row> row = find<Row>(db, id);
    if (!row) return false;
    apply(*row);
    update(db, *row);
    return true;
  });
}

template <class Row>
void erase(Database& db, std::int64_t id) {
  detail::require_write(db);
  execute(db, std::string("DELETE FROM ") + Table<Row>::name + " WHERE id = ?", id);
}

}  // namespace velmora::db
