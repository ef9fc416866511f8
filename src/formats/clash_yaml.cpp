/*
 * Builds a tree of YAML values in memory and prints it as block-style text. Callers assemble
 * YamlValue nodes and hand the root to to_yaml, which walks the tree through write_mapping and
 * write_sequence; these recurse through the two write_value_after_ helpers until they reach
 * scalars or empty collections. Mapping keys and text values pass through yaml_scalar, which
 * decodes them to code points, picks the plain, single-quoted or double-quoted style and encodes
 * them again. No state is kept between calls: the writers append to one string passed by
 * reference.
 */
#include "formats/clash_yaml.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace velmora {

// The string is stored as given; quoting is decided only when yaml_scalar writes it. kind_ says
// which field counts, and the accessors do not check it, so as_text on an integer returns an empty
// string.
YamlValue YamlValue::text(std::string value) {
  YamlValue v;
  v.kind_ = Kind::Text;
  v.text_ = std::move(value);
  return v;
}

YamlValue YamlValue::integer(std::int64_t value) {
  YamlValue v;
  v.kind_ = Kind::Integer;
  v.integer_ = value;
  return v;
}

YamlValue YamlValue::boolean(bool value) {
  YamlValue v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = value;
  return v;
}

YamlValue YamlValue::sequence() {
  YamlValue v;
  v.kind_ = Kind::Sequence;
  return v;
}

YamlValue YamlValue::mapping() {
  YamlValue v;
  v.kind_ = Kind::Mapping;
  return v;
}

YamlValue& YamlValue::push_back(YamlValue item) {
  // Checked before anything changes, so a wrong kind throws and leaves the value as it was. A text
  // node would otherwise gather items that the writer never prints.
  if (kind_ != Kind::Sequence) throw std::logic_error("push_back on a YAML value that is no sequence");
  items_.push_back(std::move(item));
  return *this;
}

YamlValue& YamlValue::set(std::string key, YamlValue value) {
  if (kind_ != Kind::Mapping) throw std::logic_error("set on a YAML value that is no mapping");
  // keys_ and items_ must stay equally long, index for index, because write_mapping pairs them by
  // position. With keys a and b, setting b again overwrites items_[1] and leaves keys_ alone,
  // while setting c appends to both.
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it != keys_.end()) {
    items_[static_cast<std::size_t>(it - keys_.begin())] = std::move(value);
  } else {
    keys_.push_back(std::move(key));
    items_.push_back(std::move(value));
  }
  return *this;
}

namespace {

// ---- type resolution -------------------------------------------------------
// Each check below is a superset of what PyYAML (1.1), ruamel.yaml (1.1 and
// 1.2) and Go's yaml.v3 resolve; quoting a little too much is harmless,
// too little makes a client read a number where the panel wrote a name.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The match is exact and case-sensitive: NO is caught, so yaml_scalar writes 'NO', while nO stays
// plain.
bool is_keyword(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "",     "~",    "null", "Null", "NULL", "y",     "Y",     "yes",   "Yes",   "YES",
      "n",    "N",    "no",   "No",   "NO",   "true",  "True",  "TRUE",  "false", "False",
      "FALSE", "on",  "On",   "ON",   "off",  "Off",   "OFF",   "<<",    "="};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// .inf / .nan in any of the three spellings, with an optional sign.
bool is_special_float(std::string_view s) {
  if (!s.empty() && is_sign(s.front())) s.remove_prefix(1);
  static constexpr std::array<std::string_view, 6> kForms = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  return std::find(kForms.begin(), kForms.end(), s) != kForms.end();
}

// [-+]? mantissa of digits and underscores with at most one dot, then an
// optional exponent. Covers decimal and 1.1-octal ints and all decimal floats
// ("1_000", "0912345678901234", "1234e56789012345", "-.5", "1.").
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  const bool has_sign = !s.empty() && is_sign(s[0]);
  if (has_sign) ++i;
  if (i < s.size() && s[i] == '_' && !has_sign) return false;  // "_1" is text to every reader
  std::size_t digits = 0, underscores = 0, dots = 0;
  const std::size_t start = i;
  for (; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      ++digits;
    } else if (s[i] == '_') {
      ++underscores;
    } else if (s[i] == '.') {
      if (++dots > 1) return false;
    } else {
      break;
    }
  }
  if (i == start) return false;
  if (digits == 0 && underscores == 0) return false;  // "." or "+."
  if (i == s.size()) return true;
  // The mantissa stopped early, so only an exponent can still make this a number: "12ab" fails
  // here at the a, while "12e5" goes on to its exponent digits.
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && is_sign(s[i])) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i]) && s[i] != '_') return false;
  }
  return true;
}

// [-+]? 0b.. / 0o.. / 0x.. in either letter case.
bool is_prefixed_int(std::string_view s) {
  if (!s.empty() && is_sign(s.front())) s.remove_prefix(1);
  if (s.size() < 3 || s[0] != '0') return false;
  bool (*body)(char) = nullptr;
  switch (s[1]) {
    case 'b': case 'B': body = [](char c) { return c == '0' || c == '1' || c == '_'; }; break;
    case 'o': case 'O': body = [](char c) { return (c >= '0' && c <= '7') || c == '_'; }; break;
    case 'x': case 'X': body = [](char c) { return is_hex(c) || c == '_'; }; break;
    default: return false;
  }
  // body is set on every path that gets here, as the default case returns. "0x1F" passes on 1 and
  // F; "0b12" fails at the 2.
  return std::all_of(s.begin() + 2, s.end(), body);
}

// YAML 1.1 base 60: [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?  ("12:30").
bool is_sexagesimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && is_sign(s[i])) ++i;
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // Two digits are taken when the first is 0 to 5, else one. In "12:30" both digits of 30 go and
    // the text ends, a match; in "12:75" only the 7 is taken, the 5 is left over and the final
    // test fails.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && is_digit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && is_digit(s[i])) {
      i += 1;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

std::size_t count_digits(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && is_digit(s[i + n])) ++n;
  return n;
}

// YYYY-M[M]-D[D], optionally followed by [Tt]|[ \t]+ H[H]:M[M]:S[S](.f*)? and
// a zone; the union of the YAML 1.1 timestamp and Go's accepted layouts.
bool is_timestamp(std::string_view s) {
  std::size_t i = 0;
  // Both lambdas move i only on success. A digit run is judged as a whole, so "20240-01-02" fails
  // on its five digits instead of matching the first four.
  auto digits = [&](std::size_t min, std::size_t max) {
    const std::size_t n = count_digits(s, i);
    if (n < min || n > max) return false;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  // The || chain stops at the first failure, so the steps consume the text strictly left to right.
  // "2024-1-2" is a complete date; "2024-01" fails at the missing second dash.
  if (!digits(4, 4) || !expect('-') || !digits(1, 2) || !expect('-') || !digits(1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!digits(1, 2) || !expect(':') || !digits(1, 2) || !expect(':') || !digits(1, 2)) return false;
  if (expect('.')) i += count_digits(s, i);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (!is_sign(s[i])) return false;
  ++i;
  // The zone has one or two hour digits and optional minutes after a colon: +5 and +05:30 pass,
  // +0530 fails as a run of four.
  if (!digits(1, 2)) return false;
  if (expect(':') && !digits(2, 2)) return false;
  return i == s.size();
}

// ---- UTF-8 -----------------------------------------------------------------

// Decodes strict UTF-8; every invalid sequence becomes U+FFFD, so the text
// stays readable by YAML parsers, which reject malformed input outright.
std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    // C0, C1, F5 to FF and stray continuation bytes cannot start a character, so len stays 0 and
    // the byte is replaced.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 82 and then 20AC, the
      // euro sign.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
    // below the 0x800 minimum, so it does not pass as a second spelling of NUL.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a valid character right after a broken lead byte survives. A
      // cut-off E2 82 gives two replacement characters.
      ++i;
    }
  }
  return out;
}

// Checks nothing itself and relies on decode_utf8_lossy to deliver valid code points.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- scalar styles ---------------------------------------------------------

bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Characters a YAML stream may not carry literally (outside YAML's printable
// set, or the byte-order mark, which readers treat specially).
bool is_non_printable(char32_t c) {
  // Line feeds are left to is_line_break, which yaml_scalar tests alongside. A tab does count as
  // non-printable here, so text holding one is written in double quotes.
  if (c == U'\n') return false;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool is_blank_or_end(const std::u32string& s, std::size_t i) {
  return i >= s.size() || s[i] == U' ' || s[i] == U'\t' || is_line_break(s[i]);
}

// Whether the text may stand unquoted in block context without the parser
// seeing an indicator, a comment, a document marker or lost whitespace.
bool plain_is_safe(const std::u32string& s) {
  if (s.empty()) return false;
  if (s.front() == U' ' || s.back() == U' ') return false;
  if (s.size() >= 3 && ((s[0] == U'-' && s[1] == U'-' && s[2] == U'-') || (s[0] == U'.' && s[1] == U'.' && s[2] == U'.'))) {
    return false;
  }
  static constexpr std::u32string_view kLeading = U"#,[]{}&*!|>'\"%@`";
  if (kLeading.find(s.front()) != std::u32string_view::npos) return false;
  // These three are indicators only before a blank or the end, so "-x" stays plain while "-" and
  // "? x" are quoted.
  if ((s.front() == U'-' || s.front() == U'?' || s.front() == U':') && is_blank_or_end(s, 1)) return false;
  // Starting at 1 keeps s[i - 1] valid; the first character is judged above. "a:b" and "a#b" stay
  // plain, but "a: b" would read as a mapping and "a #b" would lose its tail as a comment.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == U':' && is_blank_or_end(s, i + 1)) return false;
    if (s[i] == U'#' && (s[i - 1] == U' ' || s[i - 1] == U'\t')) return false;
  }
  return true;
}

std::string single_quoted(const std::u32string& s) {
  std::string out = "'";
  for (char32_t c : s) {
    // Doubling the quote is the only escape in this style: it's becomes 'it''s'. Line breaks and
    // control characters must therefore go to double_quoted instead.
    if (c == U'\'') out += '\'';
    append_utf8(out, c);
  }
  out += '\'';
  return out;
}

std::string double_quoted(const std::u32string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char32_t c : s) {
    switch (c) {
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (is_non_printable(c)) {
      // Two hex digits reach FF. Above that is_non_printable accepts just FEFF, FFFE and FFFF, so
      // four digits are enough.
      if (c <= 0xFF) {
        out += "\\x";
      } else {
        out += "\\u";
        out += kHex[(c >> 12) & 0xF];
        out += kHex[(c >> 8) & 0xF];
      }
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      continue;
    }
    append_utf8(out, c);
  }
  out += '"';
  return out;
}

void indent_to(std::string& out, std::size_t column) { out.append(column, ' '); }

bool is_collection(const YamlValue& v) {
  return v.kind() == YamlValue::Kind::Sequence || v.kind() == YamlValue::Kind::Mapping;
}

// For a sequence or mapping the result is right only when it is empty, which callers check first;
// a filled one would lose its content.
std::string scalar_text(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return "null";
    case YamlValue::Kind::Text: return yaml_scalar(v.as_text());
    case YamlValue::Kind::Integer: return std::to_string(v.as_integer());
    case YamlValue::Kind::Boolean: return v.as_boolean() ? "true" : "false";
    case YamlValue::Kind::Sequence: return "[]";
    case YamlValue::Kind::Mapping: return "{}";
  }
  return "null";
}

// Declared ahead because the writers recurse into one another. column is where each entry starts;
// inline_first means the caller has already written "- " on this line, so the first entry gets no
// indentation. The collection must then hold an entry, or that line would never get its line feed.
void write_sequence(std::string& out, const YamlValue& seq, std::size_t column, bool inline_first);
void write_mapping(std::string& out, const YamlValue& map, std::size_t column, bool inline_first);

// After "key:" or "-": a scalar or empty collection stays on the line, a
// mapping under a key goes two columns in, a sequence under a key stays in
// the key's column, and a collection in a sequence item starts on the item's
// line.
void write_value_after_key(std::string& out, const YamlValue& v, std::size_t key_column) {
  if (!is_collection(v) || v.items().empty()) {
    out += ' ';
    out += scalar_text(v);
    out += '\n';
  } else if (v.kind() == YamlValue::Kind::Mapping) {
    out += '\n';
    write_mapping(out, v, key_column + 2, false);
  } else {
    out += '\n';
    write_sequence(out, v, key_column, false);
  }
}

// Nested collections start right after "- ", so their column is the dash's plus two. A mapping in
// column 0 becomes "- a: 1" and then "  b: 2", with both keys aligned.
void write_value_after_dash(std::string& out, const YamlValue& v, std::size_t dash_column) {
  out += ' ';
  if (!is_collection(v) || v.items().empty()) {
    out += scalar_text(v);
    out += '\n';
  } else if (v.kind() == YamlValue::Kind::Mapping) {
    write_mapping(out, v, dash_column + 2, true);
  } else {
    write_sequence(out, v, dash_column + 2, true);
  }
}

void write_sequence(std::string& out, const YamlValue& seq, std::size_t column, bool inline_first) {
  bool first = true;
  for (const auto& item : seq.items()) {
    if (!(first && inline_first)) indent_to(out, column);
    first = false;
    out += '-';
    write_value_after_dash(out, item, column);
  }
}

void write_mapping(std::string& out, const YamlValue& map, std::size_t column, bool inline_first) {
  // std::string compares bytes, and UTF-8 byte order is code-point order.
  std::vector<std::size_t> order(map.keys().size());
  // Indexes are sorted instead of the keys, so the mapping stays untouched and each value is still
  // found at its key's position. Keys inserted as b, a give the order 1, 0.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return map.keys()[a] < map.keys()[b]; });
  bool first = true;
  for (const std::size_t index : order) {
    if (!(first && inline_first)) indent_to(out, column);
    first = false;
    out += yaml_scalar(map.keys()[index]);
    out += ':';
    write_value_after_key(out, map.items()[index], column);
  }
}

}  // namespace

bool yaml_reads_as_non_text(std::string_view s) {
  if (is_keyword(s) || is_special_float(s)) return true;
  if (is_decimal_number(s) || is_prefixed_int(s) || is_sexagesimal(s) || is_timestamp(s)) return true;
  // yaml.v3 drops every underscore of a scalar starting with a digit or sign
  // before trying Go's integer syntax, so "0_x1F" is 31 there.
  if (!s.empty() && (is_digit(s.front()) || is_sign(s.front()))) {
    std::string stripped;
    for (char c : s) {
      if (c != '_') stripped += c;
    }
    // Catches what the first pass misses: in "1e_+5" the sign after the underscore fails
    // is_decimal_number, but the stripped "1e+5" passes.
    if (stripped != s && (is_prefixed_int(stripped) || is_decimal_number(stripped))) return true;
  }
  return false;
}

std::string yaml_scalar(std::string_view text) {
  const std::u32string s = decode_utf8_lossy(text);
  const bool needs_escapes =
      std::any_of(s.begin(), s.end(), [](char32_t c) { return is_line_break(c) || is_non_printable(c); });
  // Decided first, because neither the plain nor the single-quoted style can escape these
  // characters.
  if (needs_escapes) return double_quoted(s);
  std::string utf8;
  for (char32_t c : s) append_utf8(utf8, c);
  // Syntax and type are separate questions: "12:30" is sound plain syntax but reads as a base 60
  // number, so it is quoted. The type test runs on the re-encoded text, which is exactly what
  // would be written.
  if (plain_is_safe(s) && !yaml_reads_as_non_text(utf8)) return utf8;
  return single_quoted(s);
}

std::string to_yaml(const YamlValue& root) {
  std::string out;
  if (root.kind() == YamlValue::Kind::Mapping && !root.items().empty()) {
    write_mapping(out, root, 0, false);
  } else if (root.kind() == YamlValue::Kind::Sequence && !root.items().empty()) {
    write_sequence(out, root, 0, false);
  } else {
    out = scalar_text(root) + "\n";
  }
  return out;
}

}  // namespace velmora
