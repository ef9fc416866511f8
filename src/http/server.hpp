#pragma once
// The HTTP/1.1 server: one coroutine per connection on the event loop.
// Limits: 1 MiB request bodies (413 past it), 16 KiB of headers (431); a
// malformed request closes its own connection and nothing else. A request
// for a protected route that fails the bearer check is answered before its
// body is read. No line is logged per request.
#include <cstddef>
#include <memory>
#include <string>

#include "core/address_ranges.hpp"
#include "core/async.hpp"
#include "http/router.hpp"

namespace velmora::http {

struct ServerOptions {
  // Connections served at once. Past it the server stops accepting: new
  // connections wait in the listen queue until one closes.
  std::size_t max_connections = 1024;
  // Bytes of request bodies being read at once, all connections together;
  // a body that does not fit waits for the others.
  std::size_t body_buffer = 32 * 1024 * 1024;
  // Peers whose X-Forwarded-For names the client (see client_address.hpp).
  AddressRanges trusted_proxies;
};

class Server {
 public:
  Server(asio::io_context& ioc, const Router& router, ServerOptions options = {});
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
