/*
 * Turns an Authorization header into verified claims, and signs the tokens such headers carry.
 * Both directions meet in the "gen" claim: issuing writes the generation it is given, and the
 * check compares that with the current one from the session store once the token itself has been
 * decoded. A token can thus be refused before it expires.
 */
#include "api/current_user.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/errors.hpp"
#include "security/jwt.hpp"

namespace velmora::api {

namespace {

// Tokens issued before generations were recorded have none: generation 0.
std::int64_t generation_of(const nlohmann::json& claims) {
  auto it = claims.find("gen");
  if (it == claims.end()) return 0;
  // A "gen" that is present but not an integer gives -1, so it is not mistaken for a token without
  // one.
  return it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

}  // namespace

nlohmann::json get_current_user(const http::Request& req, AppContext& app) {
  auto header = req.header("Authorization");
  if (!header) throw Unauthorized("未登录");
  std::string_view h = *header;
  auto space = h.find(' ');
  std::string_view scheme = h.substr(0, space);
  // Without a space the whole header is the scheme and the credentials stay empty, so a bare
  // "Bearer" is refused below.
  std::string_view credentials = space == std::string_view::npos ? std::string_view{} : h.substr(space + 1);
  std::string lowered(scheme);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme.empty() || credentials.empty() || lowered != "bearer") throw Unauthorized("未登录");

  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto claims = security::jwt_decode_hs256(credentials, app.settings.SECRET_KEY, now);
  if (!claims) throw Unauthorized("Token无效或已过期");
  if (generation_of(*claims) != app.sessions.current(*app.db)) throw Unauthorized("登录已过期，请重新登录");
  return *claims;
}

std::string issue_access_token(const AppContext& app, std::int64_t generation) {
  nlohmann::ordered_json claims{{"sub", "admin"}, {"role", "admin"}, {"gen", generation}};
  return security::create_access_token(std::move(claims), app.settings.SECRET_KEY,
                                       std::chrono::minutes(app.settings.ACCESS_TOKEN_EXPIRE_MINUTES));
}

}  // namespace velmora::api
