#pragma once
// Headers every answer carries for the browser's sake: the page may run
// only its own scripts and never inside another site's frame, no answer is
// sniffed into another type, no address leaks through the Referer, and
// nothing under /api (tokens, subscriptions) is kept by a cache.
#include "http/message.hpp"

namespace velmora::http {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// Adds the headers to `res`, the answer to a request for `path`.
void apply_security_headers(std::string_view path, Response& res);

}  // namespace velmora::http
