/*
 * Maps a requested relative path to a file under a root folder and builds the response for it,
 * choosing between the plain file and a gzip copy stored beside it. Both candidates pass the same
 * containment check, which works on canonical paths. The Accept-Encoding header is then parsed to
 * decide which one is sent. The functions share no mutable state, and a path that cannot be served
 * comes back as an empty optional rather than an exception.
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

namespace velmora::http {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
  // The operating system ends a path at the first NUL, so the name checked here could differ from
  // the one opened.
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  // Appending a rooted path with operator/ would discard base altogether.
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical needs an existing target, so a missing file ends here; links are resolved on both
  // sides before the comparison.
  fs::path target = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // Inside means: base is a proper prefix of target, segment by segment.
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  // With base /srv/www, target /srv/www2/a stops at "www" against "www2" and is refused, though it
  // matches as plain text. An empty name resolves to base itself, leaves t at its end and is
  // refused too.
  if (b != base.end() || t == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
  };
  // Only the last extension counts: "app.min.js" gives ".js".
  std::string ext = file.extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

Response file_response(const fs::path& file, std::string content_type) {
  Response r;
  r.file = file;
  r.set_header("Content-Type", std::move(content_type));
  return r;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// "q=0", "q=0.0", "q=0.000": the coding is refused.
bool refused(std::string_view params) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.size() < 2 || !iequals(param.substr(0, 2), "q=")) continue;
    std::string_view q = param.substr(2);
    // "0.000" holds nothing but zeros and dots, so it refuses; "0.5" stops at the 5 and does not.
    // The first q found decides.
    return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

}  // namespace

// A missing header reads as an empty list and gives false. For "*, gzip;q=0" the star sets
// by_star, but the gzip entry then returns false, so the order of entries does not matter.
bool accepts_gzip(const Request& request) {
  std::string_view list = request.header("Accept-Encoding").value_or("");
  bool by_star = false;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
    // An explicit gzip entry decides; "*" only counts when gzip is not named.
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) return !refused(params);
    if (coding == "*") by_star = !refused(params);
  }
  return by_star;
}

std::optional<Response> precompressed_file_response(const Request& request, const fs::path& root,
                                                    std::string_view relative) {
  auto file = resolve_inside(root, relative);
  if (!file) return std::nullopt;
  // The type follows the resolved file, so a link takes its target's extension.
  Response r = file_response(*file, content_type_for(*file));
  if (auto gz = resolve_inside(root, std::string(relative) + ".gz")) {
    // Caches must keep the two forms apart.
    r.set_header("Vary", "Accept-Encoding");
    if (accepts_gzip(request)) {
      // Only the path changes; the Content-Type set from the original stays, where ".gz" would
      // have given application/octet-stream.
      r.file = *gz;
      r.set_header("Content-Encoding", "gzip");
    }
  }
  return r;
}

}  // namespace velmora::http
