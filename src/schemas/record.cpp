/*
 * Turns JSON values into typed members and checks them against their rules, gathering faults
 * instead of stopping at the first. A parse_value overload either returns true with out set, or
 * returns false with out untouched and one entry added to Errors. The check functions return
 * nothing and just add entries. Errors::raise_if_any throws all that was gathered as one
 * ValidationError, so it belongs after the last parse or check. Numbers and booleans may also come
 * as text, which suits values from a query string.
 */
#include "schemas/record.hpp"

#include <cmath>
#include <limits>

namespace velmora::schema {
namespace {

std::string number_text(double v) {
  // Writes a whole bound as "100", where the JSON writer would give "100.0"; a bound such as 0.5
  // goes to that writer. The cast is reached only below 1e15, well inside the int64 range.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
  OJson j = v;
  return j.dump();
}

bool int_from_text(std::string_view s, std::int64_t& out) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Stops before v * 10 + 9 could wrap around; the exact signed limit is tested after the loop.
    if (v > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The negative side reaches one further: "-9223372036854775808" is valid, its positive twin is
  // not. Below, 0 - v is taken in unsigned arithmetic, where negating that value cannot overflow.
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (v > limit) return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

void Errors::add(OJson loc, std::string_view type, std::string_view msg, OJson ctx) {
  OJson e = OJson::object();
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  // Without details the entry has no ctx key at all, rather than a null one.
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  entries_.push_back(std::move(e));
}

void Errors::raise_if_any() const {
  if (!entries_.empty()) throw ValidationError(entries_);
}

bool parse_value(const Json& in, std::string& out, const OJson& loc, Errors& errs) {
  if (!in.is_string()) {
    errs.add(loc, "string_type", "Input should be a valid string");
    return false;
  }
  out = in.get<std::string>();
  return true;
}

bool parse_value(const Json& in, std::int64_t& out, const OJson& loc, Errors& errs) {
  // is_number_integer is true for unsigned values too, so the second test sends those to the next
  // branch, which refuses what exceeds the int64 maximum.
  if (in.is_number_integer() && !in.is_number_unsigned()) {
    out = in.get<std::int64_t>();
    return true;
  }
  if (in.is_number_unsigned()) {
    auto u = in.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return true;
    }
    errs.add(loc, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
    return false;
  }
  if (in.is_number_float()) {
    double d = in.get<double>();
    if (std::isfinite(d) && std::floor(d) == d) {
      // 9.2e18 lies just under 2^63, which keeps the cast defined. So 3.0 becomes 3 and 1e19 is
      // refused as too large, while 3.5 never gets here.
      if (std::fabs(d) < 9.2e18) {
        out = static_cast<std::int64_t>(d);
        return true;
      }
      errs.add(loc, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
      return false;
    }
    errs.add(loc, "int_from_float", "Input should be a valid integer, got a number with a fractional part");
    return false;
  }
  if (in.is_string()) {
    if (int_from_text(in.get_ref<const std::string&>(), out)) return true;
    errs.add(loc, "int_parsing", "Input should be a valid integer, unable to parse string as an integer");
    return false;
  }
  errs.add(loc, "int_type", "Input should be a valid integer");
  return false;
}

bool parse_value(const Json& in, int& out, const OJson& loc, Errors& errs) {
  std::int64_t v = 0;
  // Goes through the int64 overload, so the same texts and errors apply; the local v keeps out
  // untouched until the value is known to fit.
  if (!parse_value(in, v, loc, errs)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    errs.add(loc, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool parse_value(const Json& in, double& out, const OJson& loc, Errors& errs) {
  if (in.is_number()) {
    out = in.get<double>();
    return true;
  }
  if (in.is_string()) {
    const std::string& s = in.get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5x" leaves end short and fails. The
    // empty test is needed because "" also leaves end equal to the end of the text; isfinite
    // refuses "inf" and "nan", which strtod accepts.
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) {
      out = d;
      return true;
    }
    errs.add(loc, "float_parsing", "Input should be a valid number, unable to parse string as a number");
    return false;
  }
  errs.add(loc, "float_type", "Input should be a valid number");
  return false;
}

bool parse_value(const Json& in, bool& out, const OJson& loc, Errors& errs) {
  if (in.is_boolean()) {
    out = in.get<bool>();
    return true;
  }
  // Just 0 and 1 count: 2 falls through to the bool_type error, and so does 1.0, which is a float
  // and not an integer.
  if (in.is_number_integer() && (in.get<std::int64_t>() == 0 || in.get<std::int64_t>() == 1)) {
    out = in.get<std::int64_t>() == 1;
    return true;
  }
  if (in.is_string()) {
    std::string s = in.get<std::string>();
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The comma operator assigns out first and then returns true, meaning parsed. The loop for the
    // false words returns true as well, with out set to false. "YES" matches because the text was
    // lowered before.
    for (const char* t : {"1", "on", "t", "true", "y", "yes"})
      if (s == t) return out = true, true;
    for (const char* f : {"0", "off", "f", "false", "n", "no"})
      if (s == f) return out = false, true;
    errs.add(loc, "bool_parsing", "Input should be a valid boolean, unable to interpret input");
    return false;
  }
  errs.add(loc, "bool_type", "Input should be a valid boolean");
  return false;
}

bool parse_value(const Json& in, DateTime& out, const OJson& loc, Errors& errs) {
  if (in.is_string()) {
    if (auto d = DateTime::parse_iso(in.get_ref<const std::string&>())) {
      out = *d;
      return true;
    }
    errs.add(loc, "datetime_from_date_parsing", "Input should be a valid datetime or date");
    return false;
  }
  if (in.is_number() && !in.is_boolean()) {
    // Unix time; values beyond 2e10 are milliseconds. The instant's UTC
    // wall clock is kept, as for any date-time sent with a zone.
    double t = in.get<double>();
    // The order matters: 1700000000000 is first divided down to 1700000000 seconds, then the year
    // range is tested, and only then is the value cast, so the cast and the multiplication stay in
    // range.
    if (std::isfinite(t)) {
      if (std::fabs(t) > 2e10) t /= 1000.0;
      // 0001-01-01T00:00:00 to 9999-12-31T23:59:59, the years a stored
      // date-time can hold.
      if (t < -62135596800.0 || t >= 253402300800.0) {
        errs.add(loc, "datetime_parsing", "Input should be a valid datetime, the date falls outside the years 1 to 9999");
        return false;
      }
      // floor, not truncation, keeps the fraction positive before 1970: -0.25 gives whole -1 and
      // 750000 microseconds, which add up to -250000.
      double whole = std::floor(t);
      out = DateTime::from_micros(static_cast<std::int64_t>(whole) * 1'000'000 +
                                  static_cast<std::int64_t>(std::llround((t - whole) * 1e6)));
      return true;
    }
  }
  errs.add(loc, "datetime_type", "Input should be a valid datetime");
  return false;
}

// Takes any value, null included, for members that keep raw JSON.
bool parse_value(const Json& in, Json& out, const OJson&, Errors&) {
  out = in;
  return true;
}

void add_enum_error(const OJson& loc, const std::vector<std::string_view>& values, Errors& errs) {
  std::string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Three values a, b and c give "'a', 'b' or 'c'"; the last separator is the word.
    if (i > 0) expected += (i + 1 == values.size()) ? " or " : ", ";
    expected += "'" + std::string(values[i]) + "'";
  }
  errs.add(loc, "enum", "Input should be " + expected, OJson{{"expected", expected}});
}

std::size_t code_points(std::string_view utf8) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as 1
  // and limits apply to characters, not bytes.
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void check_length(std::size_t length, bool is_text, const Rules& r, const OJson& loc, Errors& errs) {
  // The caller has already counted characters or items; is_text picks just the wording and the
  // details. An unset rule is skipped, and a length equal to the bound passes.
  if (r.min_length && length < *r.min_length) {
    const std::string n = std::to_string(*r.min_length);
    if (is_text)
      errs.add(loc, "string_too_short", "String should have at least " + n + " character" + (*r.min_length == 1 ? "" : "s"),
               OJson{{"min_length", *r.min_length}});
    else
      errs.add(loc, "too_short", "List should have at least " + n + " item" + (*r.min_length == 1 ? "" : "s") +
                                     " after validation, not " + std::to_string(length),
               OJson{{"field_type", "List"}, {"min_length", *r.min_length}, {"actual_length", length}});
  }
  if (r.max_length && length > *r.max_length) {
    const std::string n = std::to_string(*r.max_length);
    if (is_text)
      errs.add(loc, "string_too_long", "String should have at most " + n + " character" + (*r.max_length == 1 ? "" : "s"),
               OJson{{"max_length", *r.max_length}});
    else
      errs.add(loc, "too_long", "List should have at most " + n + " item" + (*r.max_length == 1 ? "" : "s") +
                                    " after validation, not " + std::to_string(length),
               OJson{{"field_type", "List"}, {"max_length", *r.max_length}, {"actual_length", length}});
  }
}

void check_number(double v, const Rules& r, const OJson& loc, Errors& errs) {
  auto bound = [](double b) -> OJson {
    // Whole bounds go into ctx as integers, so a client reads 1 and not 1.0.
    if (std::floor(b) == b && std::fabs(b) < 9e15) return static_cast<std::int64_t>(b);
    return b;
  };
  // The comparison is negated on purpose of NaN, for which v >= bound is false: it breaks a set
  // bound instead of slipping through. With ge 1 and le 100, both 1 and 100 pass, while 0 and 101
  // each add one entry.
  if (r.ge && !(v >= *r.ge))
    errs.add(loc, "greater_than_equal", "Input should be greater than or equal to " + number_text(*r.ge), OJson{{"ge", bound(*r.ge)}});
  if (r.gt && !(v > *r.gt))
    errs.add(loc, "greater_than", "Input should be greater than " + number_text(*r.gt), OJson{{"gt", bound(*r.gt)}});
  if (r.le && !(v <= *r.le))
    errs.add(loc, "less_than_equal", "Input should be less than or equal to " + number_text(*r.le), OJson{{"le", bound(*r.le)}});
  if (r.lt && !(v < *r.lt))
    errs.add(loc, "less_than", "Input should be less than " + number_text(*r.lt), OJson{{"lt", bound(*r.lt)}});
}

void check_form(std::string_view v, const TextForm& form, const OJson& loc, Errors& errs) {
  if (!form.accepts(v)) errs.add(loc, "value_error", form.message);
}

}  // namespace velmora::schema
