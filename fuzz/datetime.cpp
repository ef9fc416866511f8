// Date-times as clients send them (ISO 8601 with or without a zone) and as
// the database stores them. Whatever is accepted is a real calendar time and
// reads back as itself from both written forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/datetime.hpp"
#include "support/check.hpp"

using velmora::DateTime;
using velmora::fuzz::shown;

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

void check_accepted(std::string_view text, const DateTime& d) {
  const velmora::DateTimeFields f = d.fields();
  FUZZ_CHECK(f.year >= 0 && f.year <= 9999, shown(text));
  FUZZ_CHECK(f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in(f.year, f.month), shown(text));
  FUZZ_CHECK(f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 && f.second <= 59,
             shown(text));
  FUZZ_CHECK(f.microsecond >= 0 && f.microsecond <= 999999, shown(text));
  FUZZ_CHECK(DateTime::from_fields(f) == d, shown(text));

  // The fields are the text's own, in the text's places.
  FUZZ_CHECK(text.size() >= 10 && std::to_string(10000 + f.year).substr(1) == text.substr(0, 4), shown(text));

  const std::string db = d.to_db();
  FUZZ_CHECK(db.size() == 26, shown(db));
  FUZZ_CHECK(DateTime::parse_db(db) == d, shown(text) + " stored as " + shown(db));
  const std::string iso = d.to_iso();
  FUZZ_CHECK(DateTime::parse_iso(iso) == d, shown(text) + " answered as " + shown(iso));
  FUZZ_CHECK(DateTime::parse_db(iso) == d, shown(iso));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto iso = DateTime::parse_iso(text);
  if (iso) check_accepted(text, *iso);
  const auto db = DateTime::parse_db(text);
  if (db) {
    check_accepted(text, *db);
    // The stored form is a client form too.
    FUZZ_CHECK(iso && *iso == *db, shown(text));
  }
  return 0;
}
