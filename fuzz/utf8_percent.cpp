// UTF-8 and percent encoding over any bytes (request paths, query strings,
// log lines, pasted text). The three readings of bad UTF-8 agree with each
// other, their output is valid, valid text passes unchanged and re-encodes to
// itself; percent encoding round-trips in both of its forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/percent_encoding.hpp"
#include "core/utf8.hpp"
#include "support/check.hpp"

namespace utf8 = velmora::utf8;
using velmora::fuzz::shown;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string without_replacements(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 3) == kReplacement) {
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Decodes valid UTF-8 and encodes every code point again.
std::string reencoded(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const std::size_t n = utf8::sequence_length(p, end);
    FUZZ_CHECK(n >= 1 && n <= 4);
    const char32_t c = utf8::decode(p, n);
    FUZZ_CHECK(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    utf8::encode(c, out);
    p += n;
  }
  return out;
}

void check_utf8(std::string_view bytes) {
  const bool valid = utf8::is_valid(bytes);
  const std::string replaced = utf8::replace_invalid(bytes);
  const std::string dropped = utf8::drop_invalid(bytes);
  FUZZ_CHECK(utf8::is_valid(replaced), shown(bytes));
  FUZZ_CHECK(utf8::is_valid(dropped), shown(bytes));
  if (valid) {
    FUZZ_CHECK(replaced == bytes && dropped == bytes);
    FUZZ_CHECK(reencoded(bytes) == bytes, shown(bytes));
  } else {
    FUZZ_CHECK(replaced != bytes && dropped.size() < bytes.size());
    // Replacing and dropping see the same bad bytes.
    FUZZ_CHECK(without_replacements(replaced) == without_replacements(dropped), shown(bytes));
  }

  // Stripping white space keeps a middle piece with no space at its ends.
  const std::string_view stripped = utf8::strip_space(replaced);
  const std::size_t offset = static_cast<std::size_t>(stripped.data() - replaced.data());
  FUZZ_CHECK(offset + stripped.size() <= replaced.size());
  FUZZ_CHECK(utf8::is_valid(stripped), shown(replaced));
  FUZZ_CHECK(utf8::strip_space(stripped) == stripped, shown(replaced));
  const std::string_view before = std::string_view(replaced).substr(0, offset);
  const std::string_view after = std::string_view(replaced).substr(offset + stripped.size());
  for (std::string_view edge : {before, after}) {
    FUZZ_CHECK(utf8::is_valid(edge), shown(replaced));
    const auto* p = reinterpret_cast<const unsigned char*>(edge.data());
    const auto* const end = p + edge.size();
    while (p < end) {
      const std::size_t n = utf8::sequence_length(p, end);
      FUZZ_CHECK(utf8::is_space(utf8::decode(p, n)), shown(replaced));
      p += n;
    }
  }
}

void check_percent(std::string_view bytes) {
  for (bool form : {false, true}) {
    const std::string encoded = velmora::percent_encode(bytes, {}, form);
    for (char c : encoded) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || (form && c == '+');
      FUZZ_CHECK(plain, shown(encoded));
    }
    FUZZ_CHECK(velmora::percent_decode(encoded, form) == bytes, shown(encoded));
  }
  // Kept characters stay as they are, and the result still decodes back.
  const std::string kept = velmora::percent_encode(bytes, "/:@!$&'()*,;=");
  FUZZ_CHECK(velmora::percent_decode(kept, false) == bytes, shown(kept));

  // Decoding any text never grows it; without escapes it changes nothing.
  for (bool plus : {false, true}) {
    const std::string decoded = velmora::percent_decode(bytes, plus);
    FUZZ_CHECK(decoded.size() <= bytes.size());
    if (bytes.find('%') == std::string_view::npos && (!plus || bytes.find('+') == std::string_view::npos))
      FUZZ_CHECK(decoded == bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_utf8(bytes);
  check_utf8(velmora::percent_decode(bytes, true));
  check_percent(bytes);
  return 0;
}
