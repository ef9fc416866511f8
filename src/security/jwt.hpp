#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// HS256 JSON Web Tokens, the only algorithm the panel issues or accepts.
namespace velmora::security {

// Header {"alg":"HS256","typ":"JWT"}, payload claims.dump(), unpadded base64url.
std::string jwt_encode_hs256(const nlohmann::ordered_json& claims, std::string_view key);

// The claims of a well-formed token signed with key under HS256 whose "exp"
// (if any) is after now_unix and whose "nbf" (if any) is not after it;
// nullopt otherwise. Never throws on hostile input.
std::optional<nlohmann::json> jwt_decode_hs256(std::string_view token, std::string_view key, double now_unix);

// claims plus "exp" = now (whole UTC seconds) + lifetime.
std::string create_access_token(nlohmann::ordered_json claims, std::string_view secret_key,
                                std::chrono::seconds lifetime);

}  // namespace velmora::security
