#pragma once
// The cross-origin policy: any origin, credentials allowed, all methods and
// request headers.
#include <optional>

#include "http/message.hpp"

namespace velmora::http {

// The answer to a preflight request, or nothing when `req` is not one.
std::optional<Response> cors_preflight(const Request& req);
// Adds the policy's headers to an ordinary answer.
void apply_cors(const Request& req, Response& res);

}  // namespace velmora::http
