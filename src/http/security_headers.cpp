#include "http/security_headers.hpp"

namespace velmora::http {

void apply_security_headers(std::string_view path, Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  const bool api = path == "/api" || path.substr(0, 5) == "/api/";
  if (api) {
    res.set_header("Cache-Control", "no-store");
  } else {
    // The style rule allows the styles the component library writes at run time.
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  }
}

}  // namespace velmora::http
