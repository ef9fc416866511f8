#pragma once
// The HTTP/1.1 server: one coroutine per connection on the event loop.
// Limits: 1 MiB request bodies (413 past it), 16 KiB of headers; a
// malformed request closes its own connection and nothing else. No line
// is logged per request.
#include <memory>
#include <string>

#include "core/async.hpp"
#include "http/router.hpp"

namespace velmora::http {

class Server {
 public:
  Server(asio::io_context& ioc, const Router& router);
  ~Server();

  // Binds and listens; throws std::system_error when that fails.
  void listen(const std::string& address, unsigned short port);
  unsigned short port() const;
  // Starts accepting connections on the event loop.
  void start();
  // Stops accepting; open connections end with the event loop.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
