/*
 * Converts between calendar fields, a signed count of microseconds since 1970, text and Unix
 * seconds. from_fields and fields are the inverse conversions that the others build on; only
 * from_unix_local and to_unix_local consult the machine's time zone directly. Both public parsers
 * share one strict left-to-right parse, which returns nothing on the first mismatch or on leftover
 * text.
 */
#include "core/datetime.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <sys/time.h>

namespace velmora {
namespace {

namespace chr = std::chrono;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// Rounds towards negative infinity, where C++ division truncates towards zero: -1 / 86400000000 is
// 0 with remainder -1, so the quotient becomes -1. fields() needs this for times before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// ok() knows month lengths and leap years: 2023-02-29 fails, 2024-02-29 passes.
bool valid_date(int y, int m, int d) {
  return chr::year_month_day{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                             chr::day{static_cast<unsigned>(d)}}
      .ok();
}

// Small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  // '\0' stands for the end of the text, so callers can compare without testing done() first.
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(int n) {
    // The length is checked before any character is read; on failure i stays where it was.
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

std::optional<DateTime> parse(std::string_view text, bool allow_zone) {
  Cursor c{text};
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  // The date must be checked here, because from_fields does no range checks of its own.
  if (!d || !valid_date(*y, *mo, *d)) return std::nullopt;
  DateTimeFields f{*y, *mo, *d, 0, 0, 0, 0};
  if (c.done()) return DateTime::from_fields(f);
  char sep = c.peek();
  if (sep != 'T' && sep != 't' && sep != ' ' && sep != '_') return std::nullopt;
  ++c.i;
  auto h = c.digits(2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi) return std::nullopt;
  int sec = 0, us = 0;
  if (c.eat(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    sec = *s;
    if (c.eat('.') || c.eat(',')) {
      int n = 0;
      // Weight of the next digit in microseconds: ".25" gives 2 * 100000 + 5 * 10000 = 250000.
      // Digits after the sixth are consumed but cut off, not rounded.
      int scale = 100000;
      while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
        if (n < 6) us += (c.peek() - '0') * scale;
        scale /= 10;
        ++n;
        ++c.i;
      }
      if (n == 0) return std::nullopt;
    }
  }
  // Hour 24 and the leap second 60 are refused too.
  if (*h > 23 || *mi > 59 || sec > 59) return std::nullopt;
  f.hour = *h;
  f.minute = *mi;
  f.second = sec;
  f.microsecond = us;
  if (!c.done()) {
    if (!allow_zone) return std::nullopt;
    if (c.eat('Z') || c.eat('z')) {
      if (!c.done()) return std::nullopt;
    } else if (c.peek() == '+' || c.peek() == '-') {
      ++c.i;
      // The offset is checked but never applied: "12:00+02:00" stays 12:00.
      auto zh = c.digits(2);
      if (!zh || *zh > 23) return std::nullopt;
      if (!c.done()) {
        // The colon is optional, so the result is ignored.
        c.eat(':');
        auto zm = c.digits(2);
        if (!zm || *zm > 59 || !c.done()) return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return DateTime::from_fields(f);
}

}  // namespace

DateTime DateTime::from_fields(const DateTimeFields& f) {
  auto days = chr::sys_days{chr::year{f.year} / chr::month{static_cast<unsigned>(f.month)} /
                            chr::day{static_cast<unsigned>(f.day)}}
                  .time_since_epoch()
                  .count();
  // 1970-01-02 00:00:01 is one day and one second, 86401000000.
  std::int64_t us = static_cast<std::int64_t>(days) * kMicrosPerDay +
                    ((f.hour * 60LL + f.minute) * 60LL + f.second) * 1'000'000LL + f.microsecond;
  return from_micros(us);
}

DateTimeFields DateTime::fields() const {
  std::int64_t days = floor_div(us_, kMicrosPerDay);
  // With the day floored, rest lies in 0..86399999999, so no time field is negative: us_ = -1
  // gives day -1 and 23:59:59.999999 on 1969-12-31.
  std::int64_t rest = us_ - days * kMicrosPerDay;
  chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  DateTimeFields f{};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  f.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  f.microsecond = static_cast<int>(rest % 1'000'000);
  std::int64_t secs = rest / 1'000'000;
  f.second = static_cast<int>(secs % 60);
  f.minute = static_cast<int>((secs / 60) % 60);
  f.hour = static_cast<int>(secs / 3600);
  return f;
}

DateTime DateTime::from_unix_local(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Fills the caller's own buffer; plain localtime shares a static one between threads.
  localtime_r(&t, &tm);
  return from_fields({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, 0});
}

DateTime DateTime::now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The zone conversion works on whole seconds, so the microseconds are added afterwards.
  return from_micros(from_unix_local(tv.tv_sec).micros() + tv.tv_usec);
}

std::int64_t DateTime::to_unix_local() const {
  DateTimeFields f = fields();
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // -1 lets mktime work out whether daylight saving applies, since the fields do not carry that.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::optional<DateTime> DateTime::parse_iso(std::string_view text) { return parse(text, true); }

std::optional<DateTime> DateTime::parse_db(std::string_view text) { return parse(text, false); }

std::string DateTime::to_db() const {
  DateTimeFields f = fields();
  char buf[40];
  // Zero-padded fixed width, so for four-digit years text order is also time order.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", f.year, f.month, f.day,
                f.hour, f.minute, f.second, f.microsecond);
  return buf;
}

std::string DateTime::to_iso() const {
  DateTimeFields f = fields();
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day,
                        f.hour, f.minute, f.second);
  // Continues at n, overwriting the terminator of the first part.
  if (f.microsecond != 0) std::snprintf(buf + n, sizeof buf - n, ".%06d", f.microsecond);
  return buf;
}

}  // namespace velmora
