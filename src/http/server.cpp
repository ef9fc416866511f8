#include "http/server.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/logging/manager.hpp"
#include "http/body_stream.hpp"
#include "http/byte_budget.hpp"
#include "http/client_address.hpp"
#include "http/connection_slots.hpp"
#include "http/cors.hpp"
#include "http/request_reading.hpp"
#include "http/security_headers.hpp"

namespace velmora::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a connection may wait between requests, and how long any write
// may take.
constexpr auto kIdleTimeout = std::chrono::seconds(75);
// From the first byte of a request to the end of its headers.
constexpr auto kHeaderDeadline = std::chrono::seconds(15);
// A body must arrive within this, plus a second for every kMinBodyRate bytes:
// a client that trickles it holds its connection no longer.
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr std::size_t kMinBodyRate = 16 * 1024;
// How long accepting pauses when the process is out of descriptors, unless
// a connection closes first.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(500);
// At most one line per minute about a full server.
constexpr auto kFullLogInterval = std::chrono::minutes(1);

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

// The headers, then the body as it is produced; the end of the body is the
// end of the connection.
awaitable<void> write_stream(beast::tcp_stream& stream, Response res, unsigned version, bool head,
                             beast::error_code& ec) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, out);
  out.keep_alive(false);
  stream.expires_after(kIdleTimeout);
  co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  while (!ec && !head) {
    stream.expires_never();
    std::optional<std::string> piece = co_await res.stream->next();
    if (!piece) break;
    stream.expires_after(kIdleTimeout);
    co_await asio::async_write(stream, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> write_response(beast::tcp_stream& stream, Response res, unsigned version,
                               bool keep_alive, bool head, beast::error_code& ec) {
  if (res.stream) {
    co_await write_stream(stream, std::move(res), version, head, ec);
    co_return;
  }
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
    apply_security_headers("", res);
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, out);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  co_await send(stream, out, head, ec);
}

// Listed as idle while it lives: closed first when the server is full.
class IdleMark {
 public:
  IdleMark(ConnectionSlots& slots, beast::tcp_stream& stream)
      : slots_(slots), entry_(slots.listed_idle([&stream] { stream.cancel(); }, std::chrono::steady_clock::now())) {}
  ~IdleMark() { slots_.unlist(entry_); }
  IdleMark(const IdleMark&) = delete;
  IdleMark& operator=(const IdleMark&) = delete;

 private:
  ConnectionSlots& slots_;
  ConnectionSlots::IdleEntry entry_;
};

// Lingering close: a client still sending a refused body would otherwise
// see a reset instead of the answer. Discard what it sends for a while; the
// answer is out, so the connection gives way to a new one like an idle one.
awaitable<void> drain(ConnectionSlots& slots, beast::tcp_stream& stream) {
  IdleMark lingering(slots, stream);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (!ec && total < 16 * kBodyLimit) {
    total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Answers and closes the connection, reading no further request.
awaitable<void> refuse(ConnectionSlots& slots, beast::tcp_stream& stream, Response res, std::string_view path,
                       unsigned version) {
  apply_security_headers(path, res);
  beast::error_code ec;
  co_await write_response(stream, std::move(res), version, false, false, ec);
  co_await drain(slots, stream);
}

bool out_of_descriptors(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Descriptors held back for the moment clients have taken all the others:
// given back then, they let the panel go on with its own work (the
// database's journal, the log files, a pipe) while clients wait.
class SpareDescriptors {
 public:
  SpareDescriptors() { take(); }
  ~SpareDescriptors() { give_back(); }
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

  void take() {
    for (int& fd : fds_)
      if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void give_back() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

}  // namespace

// What the connections share. Held by each connection's coroutine too, so
// that it outlives the server when the event loop ends after it.
struct ConnectionPool {
  ConnectionPool(asio::io_context& ioc, const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), slots(options.max_connections), bodies(options.body_buffer), slot_freed(ioc) {}

  const Router& router;
  const ServerOptions options;
  ConnectionSlots slots;
  ByteBudget bodies;
  // Cancelled when a connection closes: wakes an accept loop that waits.
  asio::steady_timer slot_freed;
  std::chrono::steady_clock::time_point last_full_log{};
  SpareDescriptors spare;

  // Logs `message` unless a line about a full server went out lately.
  void log_full(const std::string& message) {
    const auto now = std::chrono::steady_clock::now();
    if (last_full_log != std::chrono::steady_clock::time_point{} && now - last_full_log < kFullLogInterval) return;
    last_full_log = now;
    logging::get_logger("http").warning(message);
  }
};

namespace {

// Counts a connection as open from its accept for as long as it lives, and
// against its network's share unless `network` is empty.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<ConnectionPool> pool, std::string network)
      : pool_(std::move(pool)), network_(std::move(network)) {
    pool_->slots.opened(network_);
  }
  OpenConnection(OpenConnection&& other) noexcept
      : pool_(std::move(other.pool_)), network_(std::move(other.network_)) {}
  ~OpenConnection() {
    if (!pool_) return;
    pool_->slots.closed(network_);
    pool_->slot_freed.cancel();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::string network_;
};

// Waits for the first bytes of the next request, as an idle connection.
awaitable<void> await_request(ConnectionPool& pool, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              beast::error_code& ec) {
  IdleMark idle(pool.slots, stream);
  stream.expires_after(kIdleTimeout);
  const std::size_t n = co_await stream.async_read_some(buffer.prepare(kHeaderLimit),
                                                        asio::redirect_error(asio::use_awaitable, ec));
  buffer.commit(n);
}

std::chrono::steady_clock::duration body_deadline(std::size_t bytes) {
  return kBodyGrace + std::chrono::seconds(bytes / kMinBodyRate);
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ConnectionPool> pool, OpenConnection) {
  const Router& router = pool->router;
  beast::error_code ec;
  std::string peer;
  if (auto ep = socket.remote_endpoint(ec); !ec) peer = ep.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      co_await await_request(*pool, stream, buffer, ec);
      if (ec) break;
    }
    RequestParser parser;
    apply_limits(parser);
    // The body's limit depends on the caller, known once the headers are in
    // (and checked below): none while they are read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(kHeaderDeadline);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::header_limit) {
      co_await refuse(pool->slots, stream, error_response(431, "请求头过大"), "", 11);
      co_return;
    }
    if (is_malformed(ec)) {
      // Also a Content-Length beside "chunked", which the parser refuses.
      co_await refuse(pool->slots, stream, error_response(400, "请求格式错误"), "", 11);
      co_return;
    }
    if (ec) break;
    const unsigned version = parser.get().version();
    Request req = request_head(parser.get(), peer);
    if (auto refusal = framing_refusal(parser.get())) {
      co_await refuse(pool->slots, stream, std::move(*refusal), req.path, version);
      co_return;
    }
    req.client_address = client_address(peer, req.headers, pool->options.trusted_proxies);

    // A caller who fails the bearer check never has its body buffered, and a
    // public route takes at most a small one.
    std::optional<Response> preflight = cors_preflight(req);
    BodyAllowance allowance = preflight ? BodyAllowance{} : router.body_allowance(req);
    const std::size_t limit = allowance.limit;
    auto refusal_of_size = [&] {
      Response res = allowance.refusal ? std::move(*allowance.refusal) : error_response(413, "请求体过大");
      apply_cors(req, res);
      return res;
    };
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      co_await refuse(pool->slots, stream, refusal_of_size(), req.path, version);
      co_return;
    }
    parser.body_limit(limit);
    ByteBudget::Lease body_bytes;
    const std::size_t expected = parser.chunked() ? limit : static_cast<std::size_t>(declared.value_or(0));
    if (!allowance.anonymous && expected > kAnonymousBodyLimit && !parser.is_done())
      body_bytes = co_await pool->bodies.acquire(expected);
    stream.expires_after(body_deadline(expected));

    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
      co_await refuse(pool->slots, stream, refusal_of_size(), req.path, version);
      co_return;
    }
    if (ec) break;
    // The handler may wait on remote work for minutes: no read deadline meanwhile.
    stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    req.body = std::move(parser.get().body());
    body_bytes.reset();
    Response res;
    if (preflight) {
      res = std::move(*preflight);
    } else {
      res = co_await router.dispatch(req);
      apply_cors(req, res);
    }
    apply_security_headers(req.path, res);
    stream.expires_after(kIdleTimeout);
    const bool streamed = res.stream != nullptr;
    co_await write_response(stream, std::move(res), version, keep_alive, req.method == "HEAD", ec);
    if (ec || !keep_alive || streamed) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

struct Server::Impl {
  asio::io_context& ioc;
  std::shared_ptr<ConnectionPool> pool;
  tcp::acceptor acceptor;

  Impl(asio::io_context& c, const Router& r, ServerOptions o)
      : ioc(c), pool(std::make_shared<ConnectionPool>(c, r, std::move(o))), acceptor(c) {}

  // The network whose share of the connections `socket` counts against;
  // empty for a trusted proxy (it speaks for many) or an unknown peer.
  std::string network_of(const tcp::socket& socket) const {
    beast::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec || pool->options.trusted_proxies.contains(ep.address())) return {};
    return network_key(ep.address().to_string());
  }

  // Until a connection closes, or `at_most`.
  awaitable<void> wait_for_a_slot(std::chrono::steady_clock::duration at_most) {
    pool->slot_freed.expires_after(at_most);
    beast::error_code ec;
    co_await pool->slot_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  awaitable<void> accept_loop() {
    ConnectionSlots& slots = pool->slots;
    while (acceptor.is_open()) {
      if (!slots.has_room(std::chrono::steady_clock::now())) {
        if (slots.any_idle()) {
          co_await wait_for_a_slot(ConnectionSlots::kMinIdleBeforeEviction);
        } else {
          pool->log_full("连接数已达上限 " + std::to_string(slots.cap()) + "，新连接排队等待");
          co_await wait_for_a_slot(std::chrono::seconds(1));
        }
        continue;
      }
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (out_of_descriptors(ec)) {
          // Retrying at once would spin: the waiting connection stays ready.
          pool->spare.give_back();
          pool->log_full("文件描述符已用尽（" + std::to_string(slots.open()) + " 个连接），暂停接受新连接: " +
                         ec.message());
          co_await wait_for_a_slot(kAcceptBackoff);
          pool->spare.take();
        }
        continue;
      }
      std::string network = network_of(socket);
      if (!slots.within_share(network)) {
        // Closed at once: one network cannot take the places of everyone else.
        pool->log_full("来自 " + network + " 的连接已达 " + std::to_string(slots.share()) + " 个，新连接被拒绝");
        socket.close(ec);
        continue;
      }
      slots.make_room(std::chrono::steady_clock::now());
      asio::co_spawn(ioc, serve_connection(std::move(socket), pool, OpenConnection(pool, std::move(network))),
                     asio::detached);
    }
  }
};

Server::Server(asio::io_context& ioc, const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(ioc, router, std::move(options))) {}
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
  impl_->pool->slot_freed.cancel();
}

}  // namespace velmora::http
