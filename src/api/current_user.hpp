#pragma once
// The operator's bearer tokens: issuing them and the check of every
// protected route. A token carries the session generation it was issued
// under ("gen"); raising the generation (a password change, "log out the
// other logins") ends every token issued before.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/context.hpp"
#include "http/message.hpp"

namespace velmora::api {

// The claims of a valid access token of the current generation, else
// Unauthorized "未登录" (no usable Authorization header), "Token无效或已过期"
// or, for a token of an earlier generation, "登录已过期，请重新登录".
nlohmann::json get_current_user(const http::Request& req, AppContext& app);

// A new access token for the operator, of session generation `generation`.
std::string issue_access_token(const AppContext& app, std::int64_t generation);

}  // namespace velmora::api
