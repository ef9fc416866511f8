/*
 * Walks the text once with a single cursor and collects name and value pairs in file order,
 * duplicates included. Reader::run splits off the key and leaves the value to read_value, which
 * tries read_quoted first and falls back to plain text. Each pass of the loop leaves the cursor
 * past a line end or at the end of the text, so the walk terminates.
 */
#include "config/dotenv.hpp"

namespace velmora {
namespace {

// Newline is left out because it ends an entry; carriage return counts as blank, so CRLF files
// need no other handling.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  DotenvEntries run() {
    DotenvEntries out;
    while (i_ < t_.size()) {
      skip_blanks();
      if (at_line_end()) {
        skip_line();
        continue;
      }
      if (t_[i_] == '#') {
        skip_line();
        continue;
      }
      std::size_t key_start = i_;
      while (i_ < t_.size() && t_[i_] != '=' && t_[i_] != '\n') ++i_;
      if (i_ >= t_.size() || t_[i_] != '=') {  // a line without "=" sets nothing
        skip_line();
        continue;
      }
      std::string_view key = trim(t_.substr(key_start, i_ - key_start));
      // "export PORT=1" gives PORT, while "exported=1" keeps its name because the seventh
      // character is not blank.
      if (key.rfind("export", 0) == 0 && key.size() > 6 && is_blank(key[6])) {
        key = trim(key.substr(6));
      }
      ++i_;  // '='
      skip_blanks();
      std::string value = read_value();
      if (!key.empty()) out.emplace_back(std::string(key), std::move(value));
    }
    return out;
  }

 private:
  bool at_line_end() const { return i_ >= t_.size() || t_[i_] == '\n'; }
  void skip_blanks() {
    while (i_ < t_.size() && is_blank(t_[i_])) ++i_;
  }
  void skip_line() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    if (i_ < t_.size()) ++i_;
  }

  std::string read_value() {
    if (i_ < t_.size() && (t_[i_] == '\'' || t_[i_] == '"')) {
      std::size_t save = i_;
      std::string v;
      if (read_quoted(t_[i_], v)) {
        skip_line();  // anything after the closing quote (a comment) is ignored
        return v;
      }
      i_ = save;  // unterminated quote: read as a plain value
    }
    std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    std::string_view raw = t_.substr(start, i_ - start);
    skip_line();
    // A # opens a comment at the start or after a blank, so "a#b # c" gives "a#b".
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '#' && (k == 0 || is_blank(raw[k - 1]))) {
        raw = raw.substr(0, k);
        break;
      }
    }
    return std::string(trim(raw));
  }

  // On success the cursor stands just past the closing quote; on false, v holds a partial value
  // that the caller drops.
  bool read_quoted(char quote, std::string& v) {
    ++i_;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == quote) return true;
      if (c == '\\' && i_ < t_.size()) {
        char n = t_[i_];
        if (quote == '\'' ) {
          if (n == '\'' || n == '\\') { v += n; ++i_; continue; }
          v += c;
          continue;
        }
        ++i_;
        // Unknown escapes keep their backslash: \d stays \d.
        switch (n) {
          case 'n': v += '\n'; break;
          case 't': v += '\t'; break;
          case 'r': v += '\r'; break;
          case '"': v += '"'; break;
          case '\\': v += '\\'; break;
          case '\'': v += '\''; break;
          default: v += '\\'; v += n; break;
        }
        continue;
      }
      v += c;
    }
    return false;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

DotenvEntries parse_dotenv(std::string_view text) {
  // A UTF-8 byte order mark would otherwise become part of the first name, and a lookup of that
  // name would miss.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Reader(text).run();
}

}  // namespace velmora
