#pragma once
// A table's columns as member pointers, so one generic mapper reads and
// writes every row type. Each row type specialises Table<Row> with `name`
// and `columns()` (id first).
#include <tuple>

namespace velmora {

template <class Row, class T>
struct Column {
  const char* name;
  T Row::*member;
};

template <class Row, class T>
constexpr Column<Row, T> col(const char* name, T Row::*member) {
  return {name, member};
}

template <class Row>
struct Table;

}  // namespace velmora
