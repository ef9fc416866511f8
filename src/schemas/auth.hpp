#pragma once
#include <string>
#include <tuple>

#include "schemas/record.hpp"

namespace velmora::schema {

struct LoginRequest {
  std::string password;
  static constexpr auto fields() { return std::tuple{req("password", &LoginRequest::password)}; }
};

struct LoginResponse {
  std::string access_token;
  std::string token_type = "bearer";
  static constexpr auto fields() {
    return std::tuple{req("access_token", &LoginResponse::access_token), opt("token_type", &LoginResponse::token_type)};
  }
};

struct UserInfo {
  std::string username = "admin";
  std::string role = "admin";
  static constexpr auto fields() {
    return std::tuple{opt("username", &UserInfo::username), opt("role", &UserInfo::role)};
  }
};

struct ChangePasswordRequest {
  std::string old_password;
  std::string new_password;
  static constexpr auto fields() {
    using R = ChangePasswordRequest;
    return std::tuple{req("old_password", &R::old_password), req("new_password", &R::new_password)};
  }
};

}  // namespace velmora::schema
