#pragma once
// The operator's side of the API in tests: every request carries the bearer
// token of a fresh login.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_app.hpp"

namespace velmora::test {

class ApiClient {
 public:
  explicit ApiClient(TestApp& app) : app_(app), auth_(app.login()) {}

  HttpResult get(const std::string& path, const std::vector<std::string>& headers = {}) const {
    return send("GET", path, "", headers);
  }
  HttpResult post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const {
    return send("POST", path, body.dump());
  }
  HttpResult put(const std::string& path, const nlohmann::json& body) const { return send("PUT", path, body.dump()); }
  HttpResult del(const std::string& path) const { return send("DELETE", path, ""); }
  // POSTs a new record and gives its id; throws with the answer unless 200.
  std::int64_t create(const std::string& path, const nlohmann::json& body) const {
    const HttpResult r = post(path, body);
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return r.json()["id"].get<std::int64_t>();
  }
  HttpResult send(const std::string& method, const std::string& path, const std::string& body,
                  const std::vector<std::string>& headers = {}) const {
    std::vector<std::string> all = {auth_, "Content-Type: application/json"};
    all.insert(all.end(), headers.begin(), headers.end());
    return http_request(method, app_.url(path), body, all);
  }

 private:
  TestApp& app_;
  std::string auth_;
};

}  // namespace velmora::test
