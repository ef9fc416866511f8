#include "http/server.hpp"

#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/cors.hpp"
#include "http/request_reading.hpp"

namespace velmora::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);

template <class Body>
void copy_headers(const Response& from, bhttp::response<Body>& to) {
  for (const auto& [k, v] : from.headers) to.insert(k, v);
}

// Sends a prepared message; an answer to HEAD carries the headers only.
template <class Body>
awaitable<void> send(beast::tcp_stream& stream, bhttp::response<Body>& out, bool head, beast::error_code& ec) {
  if (head) {
    bhttp::response<bhttp::empty_body> headers_only{out.result(), out.version()};
    for (const auto& f : out) headers_only.insert(f.name_string(), f.value());
    headers_only.keep_alive(out.keep_alive());
    co_await bhttp::async_write(stream, headers_only, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> write_response(beast::tcp_stream& stream, Response res, unsigned version,
                               bool keep_alive, bool head, beast::error_code& ec) {
  if (res.file) {
    bhttp::response<bhttp::file_body> out{static_cast<bhttp::status>(res.status), version};
    copy_headers(res, out);
    out.body().open(res.file->c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      out.keep_alive(keep_alive);
      out.prepare_payload();
      co_await send(stream, out, head, ec);
      co_return;
    }
    // The file went away between the check and the open.
    ec = {};
    res = text_response(404, "Not Found", "text/plain; charset=utf-8");
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, out);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  co_await send(stream, out, head, ec);
}

// Lingering close: a client still sending a refused body would otherwise
// see a reset instead of the answer. Discard what it sends for a while.
awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (!ec && total < 16 * kBodyLimit) {
    total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> serve_connection(tcp::socket socket, const Router& router) {
  beast::error_code ec;
  std::string peer;
  if (auto ep = socket.remote_endpoint(ec); !ec) peer = ep.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    apply_limits(parser);
    stream.expires_after(kIdleTimeout);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (is_malformed(ec)) {
      // Also a Content-Length beside "chunked", which the parser refuses.
      co_await write_response(stream, error_response(400, "请求格式错误"), 11, false, false, ec);
      co_await drain(stream);
      co_return;
    }
    if (ec && ec != bhttp::error::body_limit) break;
    const unsigned version = parser.get().version();
    if (!ec) {
      if (auto refusal = framing_refusal(parser.get())) {
        co_await write_response(stream, std::move(*refusal), version, false, false, ec);
        co_await drain(stream);
        co_return;
      }
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == bhttp::error::body_limit) {
      Response res = error_response(413, "请求体过大");
      co_await write_response(stream, std::move(res), version, false, false, ec);
      co_await drain(stream);
      co_return;
    }
    if (ec) break;
    // The handler may wait on remote work for minutes: no read deadline meanwhile.
    stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    Request req = to_request(parser.release(), peer);
    Response res;
    if (auto pre = cors_preflight(req)) {
      res = std::move(*pre);
    } else {
      res = co_await router.dispatch(req);
      apply_cors(req, res);
    }
    stream.expires_after(kIdleTimeout);
    co_await write_response(stream, std::move(res), version, keep_alive, req.method == "HEAD", ec);
    if (ec || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

struct Server::Impl {
  asio::io_context& ioc;
  const Router& router;
  tcp::acceptor acceptor;

  Impl(asio::io_context& c, const Router& r) : ioc(c), router(r), acceptor(c) {}

  awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // e.g. too many open files: keep serving the others
      }
      asio::co_spawn(ioc, serve_connection(std::move(socket), router), asio::detached);
    }
  }
};

Server::Server(asio::io_context& ioc, const Router& router) : impl_(std::make_unique<Impl>(ioc, router)) {}
Server::~Server() = default;

void Server::listen(const std::string& address, unsigned short port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
}

unsigned short Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::start() { asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached); }

void Server::stop() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace velmora::http
