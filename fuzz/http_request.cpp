// Raw bytes of one connection, through the request path of the running
// application in process: the server's own request reading (Beast's parser
// with its limits, its framing rules, the request as it builds it), the
// CORS preflight, and the router holding every API route and the
// front-end, over an empty database in a directory of its own.
//
// Only unauthenticated requests at first; a request whose Authorization
// header is "Bearer @token@" gets a valid token instead, unless it is a POST
// other than the parsers (those create rows, and rows lead to remote work).
// So the database stays empty and nothing leaves the process.
//
// Every answer must be a deliberate one: no unexpected failure (500), a
// status in range, header values without line breaks, JSON that parses, and
// no byte of a file outside the front-end and log directories.
// VELMORA_FUZZ_TRACE=1 in the environment prints each request and answer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/environment.hpp"
#include "core/paths.hpp"
#include "http/cors.hpp"
#include "http/message.hpp"
#include "http/request_reading.hpp"
#include "http/router.hpp"
#include "security/jwt.hpp"
#include "support/check.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = velmora::http;
using velmora::fuzz::shown;

namespace {

constexpr std::size_t kRequestsPerInput = 4;

constexpr std::string_view kSecret = "OUTSIDE-THE-SERVED-DIRECTORIES";
constexpr std::string_view kTokenPlaceholder = "Bearer @token@";
constexpr const char* kSecretKey = "fuzz-http-secret-key";

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct Fixture {
  fs::path base;
  fs::path static_dir;
  fs::path log_dir;
  asio::io_context loop{1};
  std::ostringstream console;
  std::unique_ptr<velmora::App> app;
  std::string bearer;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-fuzz-http-XXXXXX").string();
    base = fs::canonical(mkdtemp(tmpl.data()));
    static_dir = base / "static";
    log_dir = base / "logs";
    write_file(base / "secret.txt", std::string(kSecret) + "\n");
    write_file(static_dir / "index.html", "<!doctype html><title>panel</title>");
    write_file(static_dir / "favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    write_file(static_dir / "assets" / "app.js", "console.log(1)");
    write_file(static_dir / "assets" / "app.js.gz", "not really gzip");
    write_file(static_dir / "images" / "logo.png", "png");
    fs::create_symlink("../../secret.txt", static_dir / "assets" / "leak.js");
    fs::create_symlink("../secret.txt", static_dir / "leak.html");
    write_file(log_dir / "app.log", "2024-05-01 10:00:00 | INFO     | app | started\n"
                                    "2024-05-01 10:00:01 | WARNING  | app | slow\n");
    write_file(log_dir / "error.log", "2024-05-01 10:00:02 | ERROR    | app | failed\n");
    fs::create_symlink("../secret.txt", log_dir / "leak.log");

    const velmora::Environment env{
        {"ADMIN_PASSWORD", "fuzz-admin-password"}, {"SECRET_KEY", kSecretKey},
        {"LOG_DIR", log_dir.string()},            {"WORKER_THREADS", "1"},
        {"REMOTE_IO_THREADS", "1"},               {"TRAFFIC_CHECK_INTERVAL", "0"}};
    app = velmora::create_app(velmora::AppPaths::rooted_at(base), env, loop, console);
    app->context().db->init_schema();
    bearer = "Bearer " + velmora::security::create_access_token({{"sub", "admin"}, {"role", "admin"}}, kSecretKey,
                                                                 std::chrono::hours(24 * 365));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives as long as the process: the app's threads may outlive main
  return *f;
}

// The requests a connection carrying `bytes` gets answers to: parsing stops
// at the first error or incomplete message (the server closes the
// connection then) and after a request that does not keep the connection.
std::vector<http::Request> read_requests(std::string_view bytes) {
  std::vector<http::Request> out;
  while (!bytes.empty() && out.size() < kRequestsPerInput) {
    http::RequestParser parser;
    http::apply_limits(parser);
    parser.eager(true);
    beast::error_code ec;
    while (!parser.is_done()) {
      const std::size_t used = bytes.empty() ? 0 : parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (used == 0) {
        // It needs more than there is: the client sends nothing more.
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        break;
      }
    }
    // The server answers a refused framing and closes the connection.
    if (ec || !parser.is_done() || http::framing_refusal(parser.get())) break;
    const bool keep_alive = parser.get().keep_alive();
    out.push_back(http::to_request(parser.release(), "192.0.2.7"));
    if (!keep_alive) break;
  }
  return out;
}

// VELMORA_FUZZ_TRACE=1 prints every request and its answer (for replaying a corpus).
bool trace() {
  static const bool on = std::getenv("VELMORA_FUZZ_TRACE") != nullptr;
  return on;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool within(const fs::path& file, const fs::path& dir) {
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end() && f != file.end();
}

http::Response answer(Fixture& fx, const http::Request& request) {
  if (auto pre = http::cors_preflight(request)) return std::move(*pre);
  std::optional<http::Response> response;
  std::exception_ptr error;
  asio::co_spawn(fx.loop, fx.app->router().dispatch(request), [&](std::exception_ptr e, http::Response r) {
    error = e;
    response = std::move(r);
  });
  fx.loop.restart();
  {
    auto guard = asio::make_work_guard(fx.loop);
    while (!response && !error) fx.loop.run_one();
  }
  fx.loop.poll();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      FUZZ_CHECK(false, request.method + " " + shown(request.target) + ": dispatch threw " + e.what());
    }
  }
  http::apply_cors(request, *response);
  return std::move(*response);
}

void check_answer(const Fixture& fx, const http::Request& request, const http::Response& res) {
  const std::string what = request.method + " " + shown(request.target);
  FUZZ_CHECK(res.status != 500, what + " answered 500: " + shown(res.body) + "\nbody sent: " + shown(request.body));
  FUZZ_CHECK(res.status >= 100 && res.status <= 599, what + " status " + std::to_string(res.status));
  for (const auto& [name, value] : res.headers) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(std::string_view(":\r\n\0 ", 5)) == std::string::npos,
               what + " header name " + shown(name));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               what + " header " + name + ": " + shown(value));
  }
  // Answers may quote the request (a search keyword): only a secret it did not send counts.
  auto has = [](std::string_view text) { return text.find(kSecret) != std::string_view::npos; };
  bool sent = has(request.target) || has(request.path) || has(request.body);
  for (const auto& [name, value] : request.query) sent = sent || has(name) || has(value);
  for (const auto& [name, value] : request.headers) sent = sent || has(value);
  FUZZ_CHECK(sent || res.body.find(kSecret) == std::string::npos, what + " answered with the outside file");
  if (res.file) {
    std::error_code ec;
    const fs::path real = fs::canonical(*res.file, ec);
    FUZZ_CHECK(!ec, what + " sends " + res.file->string());
    FUZZ_CHECK(within(real, fx.static_dir) || within(real, fx.log_dir), what + " sends " + real.string());
  } else if (auto type = res.header("Content-Type"); type && type->find("application/json") != std::string_view::npos) {
    const auto parsed = nlohmann::json::parse(res.body, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!parsed.is_discarded(), what + " answered with broken JSON " + shown(res.body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fx = fixture();
  for (http::Request& request : read_requests(std::string_view(reinterpret_cast<const char*>(data), size))) {
    const bool creates = request.method == "POST" && !ends_with(request.path, "/parse");
    for (auto& [name, value] : request.headers) {
      if (value == kTokenPlaceholder && !creates && beast::iequals(name, "Authorization")) value = fx.bearer;
    }
    const http::Response res = answer(fx, request);
    if (trace()) std::fprintf(stderr, "%s %s -> %d %s\n", request.method.c_str(), shown(request.target).c_str(), res.status,
                              shown(res.file ? res.file->string() : res.body, 160).c_str());
    check_answer(fx, request, res);
  }
  return 0;
}
