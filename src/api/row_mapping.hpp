#pragma once
// Between stored rows and request or answer records, field by name:
//
//   ServerResponse out;
//   copy_by_name(server, out);      // every column with an answer field of its name and type
//   apply_patch(*body, server);     // every field the update named, onto its column
//
// A field and a column match when their names are equal and their types are
// the same (or the field is the optional of the column's type). Anything
// else (secrets, computed fields) is left for the handler to fill.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "schemas/record.hpp"
#include "storage/column.hpp"

namespace velmora::api {

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class From, class To>
constexpr bool kCopyable = std::is_same_v<From, To> || std::is_same_v<std::optional<From>, To>;

template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<schema::Patch<T>> : std::true_type {};

}  // namespace detail

namespace detail {

template <class Row, class Out, class Column, class Field>
void copy_if_named(const Row& row, const Column& column, Out& out, const Field& field) {
  using From = std::remove_cvref_t<decltype(row.*(column.member))>;
  using To = std::remove_cvref_t<decltype(out.*(field.member))>;
  if constexpr (kCopyable<From, To>)
    if (std::string_view(column.name) == field.name) out.*(field.member) = row.*(column.member);
}

template <class Update, class Row, class Field, class Column>
void patch_if_named(const Update& update, const Field& field, Row& row, const Column& column) {
  using P = std::remove_cvref_t<decltype(update.*(field.member))>;
  using C = std::remove_cvref_t<decltype(row.*(column.member))>;
  if constexpr (is_patch<P>::value) {
    using V = decltype(P::value);
    const P& patch = update.*(field.member);
    if (!patch.set || std::string_view(column.name) != field.name) return;
    if constexpr (std::is_same_v<V, C>) {
      row.*(column.member) = patch.value;
    } else if constexpr (is_optional<V>::value) {
      if constexpr (std::is_same_v<typename V::value_type, C>) {
        if (!patch.value)
          throw std::runtime_error(std::string("NOT NULL constraint failed: ") + Table<Row>::name + "." +
                                   column.name);
        row.*(column.member) = *patch.value;
      }
    }
  }
}

template <class Row, class Out, class Field>
void copy_field(const Row& row, Out& out, const Field& field) {
  std::apply([&](const auto&... column) { (copy_if_named(row, column, out, field), ...); }, Table<Row>::columns());
}

template <class Update, class Row, class Field>
void patch_field(const Update& update, const Field& field, Row& row) {
  std::apply([&](const auto&... column) { (patch_if_named(update, field, row, column), ...); },
             Table<Row>::columns());
}

}  // namespace detail

template <class Row, schema::Record Out>
void copy_by_name(const Row& row, Out& out) {
  std::apply(
      [&](const auto&... field) { (detail::copy_field(row, out, field), ...); },
      schema::fields_of<Out>());
}

template <class Row, schema::Record Out>
Out copied_by_name(const Row& row) {
  Out out{};
  copy_by_name(row, out);
  return out;
}

// Every Patch field that the request named goes to the column of the same
// name. Null for a column that cannot be null fails as the database would
// (an unexpected error, answered 500, with nothing written).
template <schema::Record Update, class Row>
void apply_patch(const Update& update, Row& row) {
  std::apply(
      [&](const auto&... field) { (detail::patch_field(update, field, row), ...); },
      schema::fields_of<Update>());
}

}  // namespace velmora::api
