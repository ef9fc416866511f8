// Time and peak memory of /api/logs calls on full-size log files (app.log,
// app.json.log and error.log at 10 MiB, audit.log at 5 MiB), through the
// application's router in-process, next to a whole-file read for scale.
//
// Peak heap is counted by the replaced global operator new; peak RSS by the
// kernel's high-water mark, reset before each call.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app.hpp"
#include "core/logging/log_text.hpp"
#include "core/logging/manager.hpp"
#include "security/jwt.hpp"

namespace {

// Both totals count usable block sizes, not requested ones. Their initial zeros are constants, so
// allocations made before main, during static initialisation, are already counted correctly.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// fetch_add returns the total before the addition, so the size is added once more to get the total
// this allocation produced.
void note_alloc(void* p) {
  if (!p) return;
  std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  // A failed exchange reloads `peak`, so the loop ends either when this total is stored or when
  // another thread has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// Has to run while the block is still allocated, because malloc_usable_size reads the size from
// the live block. It is the same size note_alloc added, so the total comes back to where it was.
void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would report as memory running out, so a
  // request for nothing takes one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
// Forwards to the unsized form and ignores the size passed in, so that each freed block is
// subtracted once, by its usable size.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `key` must include the colon, as in "VmRSS:". What follows it is blanks, a number and a unit;
// stoll skips the blanks and stops at the unit. The result is 0 when no line starts with the key.
std::int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return 0;
}

// Sets VmHWM back to the current resident size. The temporary stream is closed at the end of the
// statement, so the reset has reached the kernel before the caller takes its baseline.
void reset_rss_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Takes `i` as a count of seconds and also as the milliseconds: 3661 gives "01:01:01,661" and the
// position sync_node:111.
std::string file_line(int i, const char* level, const std::string& message) {
  char ts[64];
  std::snprintf(ts, sizeof ts, "2024-01-31 %02d:%02d:%02d,%03d", (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000);
  // The level column is eight characters wide, so "INFO" gets four blanks after it.
  std::string padded = level;
  padded.resize(8, ' ');
  return std::string(ts) + " | " + padded + " | traffic_service | sync_node:" + std::to_string(100 + i % 50) + " | " +
         message;
}

// Fills `path` with lines from `make` until the next one would pass `limit`.
template <class F>
void fill(const fs::path& path, std::size_t limit, F make) {
  // The whole text is put together in memory and written once. A file ends up strictly smaller
  // than `limit`: with a limit of 100 and 60 bytes held, a 40-byte line is left out.
  std::string text;
  for (int i = 0;; ++i) {
    std::string line = make(i) + "\n";
    if (text.size() + line.size() >= limit) break;
    text += line;
  }
  // An ofstream creates no directories, so the folder must exist by now. Truncating replaces
  // whatever the file held.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What measure() keeps of its rounds: the shortest time, the largest heap and resident growth, and
// the answer size of the last round.
struct Figures {
  std::int64_t micros, heap_kib, rss_kib;
  std::size_t answer_bytes;
};

template <class F>
Figures measure(F call) {
  Figures best{INT64_MAX, 0, 0, 0};
  for (int round = 0; round < 5; ++round) {
    reset_rss_peak();
    const std::int64_t rss_before = status_kib("VmRSS:");
    const std::int64_t heap_before = g_live.load();
    // The peak restarts from what is live now, so the difference taken after the call is only what
    // the call added on top of it.
    g_peak.store(heap_before);
    auto start = Clock::now();
    std::size_t bytes = call();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    best.micros = std::min<std::int64_t>(best.micros, micros);
    best.heap_kib = std::max<std::int64_t>(best.heap_kib, (g_peak.load() - heap_before) / 1024);
    // Pages the allocator kept from an earlier round are already part of rss_before and show no
    // growth again, which is why the largest round is kept rather than the last.
    best.rss_kib = std::max<std::int64_t>(best.rss_kib, status_kib("VmHWM:") - rss_before);
    best.answer_bytes = bytes;
  }
  return best;
}

void print(const std::string& what, const Figures& f) {
  std::printf("%-58s %8lld us %8lld KiB heap %8lld KiB rss %9zu B answer\n", what.c_str(),
              static_cast<long long>(f.micros), static_cast<long long>(f.heap_kib), static_cast<long long>(f.rss_kib),
              f.answer_bytes);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a string literal.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;
  const fs::path logs = base / "logs";
  {
    // The loop, the console and the application live in this inner block so that they are gone
    // before the directory is removed below. The application is declared last of the three and so
    // destroyed first.
    asio::io_context loop(1);
    std::ostringstream console;
    Environment env{{"LOG_DIR", logs.string()}, {"SECRET_KEY", "bench"}};
    auto app = create_app(AppPaths::rooted_at(base), env, loop, console);
    std::thread runner([&] {
      // Without the guard, run() would return as soon as no work was queued, and the next request
      // would wait for its future without end.
      auto guard = asio::make_work_guard(loop);
      loop.run();
    });

    const std::string words[] = {"节点同步完成", "SSH 连接超时", "流量统计", "用户配置已推送", "部署脚本执行完成"};
    fill(logs / "app.log", logging::kAppLogMaxBytes, [&](int i) {
      const char* level = i % 10 == 0 ? "WARNING" : (i % 25 == 0 ? "ERROR" : (i % 2 ? "DEBUG" : "INFO"));
      return file_line(i, level, words[i % 5] + " node=" + std::to_string(i % 300) + " bytes=" + std::to_string(i * 7919L));
    });
    fill(logs / "app.json.log", logging::kJsonLogMaxBytes, [&](int i) {
      return R"({"timestamp": "2024-01-31T10:00:00.123456", "level": "INFO", "logger": "traffic_service", "message": ")" +
             words[i % 5] + R"(", "module": "traffic_service", "function": "sync_node", "line": 120})";
    });
    // Every record is three lines, a headed ERROR line and two lines without a header, as a
    // traceback looks in the file.
    fill(logs / "error.log", logging::kAppLogMaxBytes, [&](int i) {
      if (i % 3 == 0) return file_line(i, "ERROR", "执行失败: 同步流量 - SSH连接失败 node=" + std::to_string(i % 300));
      return std::string(i % 3 == 1 ? "Traceback (logged at traffic_service.cpp:120 in sync_node):"
                                    : "std::runtime_error: SSH连接失败");
    });
    fill(logs / "audit.log", logging::kAuditLogMaxBytes, [&](int i) {
      return "2024-01-31 10:00:00,000 | INFO | AUDIT | ✅ 同步流量 node=" + std::to_string(i % 300) + " - 成功";
    });

    // Signed with the same key that `env` gives the application as SECRET_KEY; the two must change
    // together.
    const std::string token =
        "Bearer " + security::create_access_token({{"sub", "admin"}, {"role", "admin"}}, "bench", std::chrono::hours(1));
    // Builds the request once, outside the timed part, and returns a closure that measure() can
    // run repeatedly. Without a '?' find gives npos, and the path is then the whole target.
    auto call = [&](const std::string& target) {
      http::Request req;
      req.method = "GET";
      req.target = target;
      auto q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string::npos) req.query = http::parse_query(target.substr(q + 1));
      req.headers = {{"Authorization", token}};
      return [&app, &loop, req] {
        // The handler runs on the runner's thread while this one blocks on the future, so the time
        // includes the hand-over between the two.
        http::Response res = asio::co_spawn(loop, app->router().dispatch(req), asio::use_future).get();
        // An error answer ends the run, since its time and memory would say nothing about reading
        // logs.
        if (res.status != 200) {
          std::fprintf(stderr, "%s: %d %s\n", req.target.c_str(), res.status, res.body.c_str());
          std::exit(1);
        }
        return res.body.size();
      };
    };
    // What reading a file whole costs, for comparison: the file, its decoding and its lines.
    auto whole_file = [&] {
      // The raw bytes, the decoded text, the stream's copy of it and the separate lines are all
      // alive together at the end, so the peak heap is several times the file's size.
      std::ifstream in(logs / "app.log", std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string text = logging::drop_undecodable(bytes);
      std::vector<std::string> lines;
      std::istringstream split(text);
      for (std::string line; std::getline(split, line);) lines.push_back(line);
      return lines.size();
    };

    for (const auto& f : logging::get_log_manager().get_log_files())
      std::printf("%-14s %10llu bytes\n", f.name.c_str(), static_cast<unsigned long long>(f.size));
    print("content app.log (200 lines)", measure(call("/api/logs/content/app.log")));
    print("content app.log (5000 lines)", measure(call("/api/logs/content/app.log?lines=5000")));
    print("content app.log (5000 lines, level=ERROR)", measure(call("/api/logs/content/app.log?lines=5000&level=ERROR")));
    print("content error.log (5000 lines)", measure(call("/api/logs/content/error.log?lines=5000")));
    print("search ssh (stops at 100 hits)", measure(call("/api/logs/search?keyword=ssh")));
    // The fills put node=299 on one line in 300 of app.log and audit.log. In error.log the node is
    // a multiple of 3, so it never appears there.
    print("search node=299 (3 files x 5000 lines, few hits)", measure(call("/api/logs/search?keyword=node%3D299&limit=500")));
    print("search no-such-text (3 files x 5000 lines, no hit)", measure(call("/api/logs/search?keyword=no-such-text")));
    print("stats", measure(call("/api/logs/stats")));
    print("for scale: app.log read whole (answer = lines)", measure(whole_file));

    // The guard keeps run() going by itself, so the loop must be stopped before the join.
    loop.stop();
    runner.join();
  }
  fs::remove_all(base);
}
