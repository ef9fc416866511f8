#include "http/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

namespace velmora::http {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // Inside means: base is a proper prefix of target, segment by segment.
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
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
  std::string ext = file.extension().string();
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

}  // namespace velmora::http
