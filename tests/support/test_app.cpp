#include "support/test_app.hpp"

#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace velmora::test {

TestApp::TestApp(Environment env, const std::function<void(const std::filesystem::path&)>& setup) {
  // Certificates come from a test ACME server on a relay simulator's own
  // loopback, never from a public one.
  if (!env.count("ACME_DIRECTORY_URL")) env["ACME_DIRECTORY_URL"] = "https://127.0.0.1:14000/dir";
  if (setup) setup(dir_.path());
  app_ = create_app(AppPaths::rooted_at(dir_.path()), env, loop_, console_);
  app_->start("127.0.0.1", 0);
  port_ = app_->port();
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(loop_);
    loop_.run();
  });
  // The start-up work queued on the loop (the traffic history's upkeep, for
  // one) writes through the same connection that tests seed rows with from
  // this thread: let it finish first, or the two transactions collide.
  std::promise<void> started;
  asio::post(loop_, [&started] { started.set_value(); });
  started.get_future().wait();
}

TestApp::~TestApp() {
  loop_.stop();
  thread_.join();
}

std::string TestApp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpResult TestApp::get(const std::string& path, const std::vector<std::string>& headers) const {
  return http_request("GET", url(path), {}, headers);
}

HttpResult TestApp::post(const std::string& path, const std::string& body, const std::vector<std::string>& headers) const {
  auto h = headers;
  h.push_back("Content-Type: application/json");
  return http_request("POST", url(path), body, h);
}

std::string TestApp::login(const std::string& password) const {
  auto r = post("/api/auth/login", nlohmann::json{{"password", password}}.dump());
  if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
  return "Authorization: Bearer " + r.json()["access_token"].get<std::string>();
}

}  // namespace velmora::test
