#include "api/current_user.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/errors.hpp"
#include "security/jwt.hpp"

namespace velmora::api {

nlohmann::json get_current_user(const http::Request& req, const Settings& settings) {
  auto header = req.header("Authorization");
  if (!header) throw Unauthorized("未登录");
  std::string_view h = *header;
  auto space = h.find(' ');
  std::string_view scheme = h.substr(0, space);
  std::string_view credentials = space == std::string_view::npos ? std::string_view{} : h.substr(space + 1);
  std::string lowered(scheme);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme.empty() || credentials.empty() || lowered != "bearer") throw Unauthorized("未登录");

  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto claims = security::jwt_decode_hs256(credentials, settings.SECRET_KEY, now);
  if (!claims) throw Unauthorized("Token无效或已过期");
  return *claims;
}

}  // namespace velmora::api
