#pragma once
// The application running in-process on a free loopback port, with its
// own base directory, for tests that speak HTTP to it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

class TestApp {
 public:
  // `env` is the process environment the application sees; `setup` may
  // prepare the base directory (static files, .env) before it starts.
  explicit TestApp(Environment env = {}, const std::function<void(const std::filesystem::path&)>& setup = {});
  ~TestApp();

  const std::filesystem::path& base() const { return dir_.path(); }
  AppContext& context() { return app_->context(); }
  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string console() const { return console_.str(); }

  HttpResult get(const std::string& path, const std::vector<std::string>& headers = {}) const;
  HttpResult post(const std::string& path, const std::string& body, const std::vector<std::string>& headers = {}) const;

  // Logs in with `password` and returns the bearer header.
  std::string login(const std::string& password = "tulip908") const;

 private:
  TempDir dir_;
  std::ostringstream console_;
  asio::io_context loop_{1};
  std::unique_ptr<App> app_;
  std::thread thread_;
  unsigned short port_ = 0;
};

}  // namespace velmora::test
