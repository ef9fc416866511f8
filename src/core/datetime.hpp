#pragma once
// Naive local date-times: the wall-clock fields of the machine's local time,
// without a zone, with microsecond resolution. Stored as
// "YYYY-MM-DD HH:MM:SS.ffffff" and answered as ISO 8601 without zone.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct DateTimeFields {
  int year, month, day, hour, minute, second, microsecond;
};

class DateTime {
 public:
  DateTime() = default;
  static DateTime from_fields(const DateTimeFields& f);
  // Microseconds since 1970-01-01T00:00:00 of the same wall clock.
  static DateTime from_micros(std::int64_t us) { DateTime d; d.us_ = us; return d; }

  // Current local wall-clock time.
  static DateTime now();
  // Local wall-clock time of a Unix instant.
  static DateTime from_unix_local(std::int64_t unix_seconds);

  // ISO 8601 as clients send it: "YYYY-MM-DD", "YYYY-MM-DD[T ]HH:MM[:SS[.f...]]"
  // with an optional "Z" or "+HH:MM"/"+HHMM"/"+HH" zone, which is dropped.
  static std::optional<DateTime> parse_iso(std::string_view text);
  // The stored form; also accepts the form without fraction.
  static std::optional<DateTime> parse_db(std::string_view text);

  std::string to_db() const;   // YYYY-MM-DD HH:MM:SS.ffffff
  std::string to_iso() const;  // YYYY-MM-DDTHH:MM:SS[.ffffff when non-zero]
  DateTimeFields fields() const;
  std::int64_t micros() const { return us_; }
  // Unix seconds of this wall-clock time read as local time.
  std::int64_t to_unix_local() const;

  DateTime plus_seconds(std::int64_t s) const { return from_micros(us_ + s * 1'000'000); }
  DateTime plus_days(std::int64_t d) const { return plus_seconds(d * 86400); }

  auto operator<=>(const DateTime&) const = default;

 private:
  std::int64_t us_ = 0;
};

}  // namespace velmora
