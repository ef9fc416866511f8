#pragma once
// The web application: settings, storage, routers and the front-end, served
// by one HTTP server on the event loop.
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "api/context.hpp"
#include "core/platform.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace velmora {

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  AppContext& context() { return *ctx_; }
  const http::Router& router() const { return router_; }

  // Creates every missing table, then binds `address:port` and serves.
  // Throws when the tables cannot be created or the port cannot be bound.
  void start(const std::string& address, unsigned short port);
  unsigned short port() const { return server_->port(); }
  void stop() { server_->stop(); }

 private:
  friend std::unique_ptr<App> create_app(const AppPaths&, const Environment&, asio::io_context&, std::ostream&);
  App() = default;

  // Held shared while the panel lives: a restore cannot run beside it.
  std::optional<platform::DirectoryLock> data_lock_;
  std::unique_ptr<AppContext> ctx_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::ostream* console_ = nullptr;
};

// Loads the settings, readies the data directory, key file and database,
// mounts the API routers and the front-end. Prints its progress lines on
// `console`. Throws StartupError (or the storage error) on failure.
std::unique_ptr<App> create_app(const AppPaths& paths, const Environment& env, asio::io_context& loop,
                                std::ostream& console);

}  // namespace velmora
