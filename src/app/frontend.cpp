#include "app/frontend.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "http/static_files.hpp"

namespace velmora {
namespace fs = std::filesystem;
using http::Response;

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// Files under /assets carry a hash of their content in their names, so a
// browser may keep them; the page that names them must be asked for afresh.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kRevalidate = "no-cache";

Response not_found_html() { return http::text_response(404, R"({"detail":"Not Found"})", kHtml); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Response index_response(const std::string& html) {
  Response r = http::text_response(200, html, kHtml);
  r.set_header("Cache-Control", kRevalidate);
  return r;
}

// A static mount: files under `dir` (precompressed when the client allows),
// 404 for anything else. `cache_control` is sent with every file when given.
void mount_folder(http::Router& router, const std::string& prefix, const fs::path& dir, const char* cache_control) {
  router.add("GET", prefix + "/{path:path}", [dir, cache_control](http::RouteContext& ctx) -> awaitable<Response> {
    if (auto r = http::precompressed_file_response(ctx.request, dir, ctx.path_params.at("path"))) {
      if (cache_control) r->set_header("Cache-Control", cache_control);
      co_return std::move(*r);
    }
    co_return http::text_response(404, "Not Found", "text/plain; charset=utf-8");
  }, http::kPublic);
}

}  // namespace

void mount_frontend(http::Router& router, const fs::path& static_dir, std::ostream& console) {
  std::error_code ec;
  fs::path assets = static_dir / "assets";
  fs::path images = static_dir / "images";
  if (fs::is_directory(assets, ec)) {
    mount_folder(router, "/assets", assets, kImmutable);
    console << "[*] 挂载assets目录: " << assets.string() << std::endl;
  }
  if (fs::is_directory(images, ec)) {
    mount_folder(router, "/images", images, nullptr);
    console << "[*] 挂载images目录: " << images.string() << std::endl;
  }

  fs::path index = static_dir / "index.html";
  if (!fs::exists(index, ec)) return;
  // Read once: later edits take effect at the next start.
  auto index_html = std::make_shared<std::string>();
  {
    std::ifstream in(index, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    *index_html = ss.str();
  }

  router.add("GET", "/", [index_html](http::RouteContext&) -> awaitable<Response> {
    co_return index_response(*index_html);
  }, http::kPublic);

  router.add("GET", "/favicon.svg", [static_dir](http::RouteContext&) -> awaitable<Response> {
    if (auto icon = http::resolve_inside(static_dir, "favicon.svg")) co_return http::file_response(*icon, "image/svg+xml");
    co_return http::text_response(404, "", kHtml);
  }, http::kPublic);

  router.add("GET", "/{full_path:path}", [static_dir, index_html](http::RouteContext& ctx) -> awaitable<Response> {
    const std::string& full_path = ctx.path_params.at("full_path");
    if (starts_with(full_path, "api") || starts_with(full_path, "assets") || starts_with(full_path, "images"))
      co_return not_found_html();
    if (auto file = http::resolve_inside(static_dir, full_path))
      co_return http::file_response(*file, http::content_type_for(*file));
    co_return index_response(*index_html);
  }, http::kPublic);
}

}  // namespace velmora
