#pragma once
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "http/message.hpp"

namespace velmora::api {

// The bearer check of every protected route: the claims of a valid access
// token, else Unauthorized "未登录" (no usable Authorization header) or
// "Token无效或已过期".
nlohmann::json get_current_user(const http::Request& req, const Settings& settings);

}  // namespace velmora::api
