/*
 * Asks IP information services about an address over libcurl. query_services() runs three requests
 * at once through a SOCKS5 proxy, so the services see and describe the exit of that proxy;
 * lookup_region() sends one direct request that names the IP in its path. Both take their handles
 * from make_easy(), whose body buffer must stay in place until the transfer is over, and both
 * leave the judgement of a reply to ip_scoring::accept_answer(). A failed transfer shows up as a
 * missing answer, not as an error.
 */
#include "proxies/ip_quality.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace velmora::ip_quality {
namespace {

constexpr const char* USER_AGENT = "Mozilla/5.0 (compatible; Velmora/2.3.1)";
constexpr long REGION_TIMEOUT_MS = 5000;

// Without this, libcurl would run its global set-up at the first curl_easy_init(), which is not
// thread-safe in every build.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// The handle holds a pointer to `body`, so a Transfer must not move once its handle is made; a
// fixed array keeps them still. `result` starts as a failure, so a transfer that never reports an
// end cannot pass for a good one.
struct Transfer {
  Easy easy;
  std::string body;
  bool done = false;
  CURLcode result = CURLE_FAILED_INIT;
};

// The limit is on the total: with 65000 bytes held, a block of 600 would make 65600, more than
// 65536, and the transfer ends with a write error. A body of exactly 65536 bytes passes.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Returning less than n aborts the transfer: a huge answer counts as none.
  if (body->size() + n > MAX_BODY_BYTES) return 0;
  body->append(data, n);
  return n;
}

std::string escaped(CURL* easy, const std::string& text) {
  char* e = curl_easy_escape(easy, text.c_str(), static_cast<int>(text.size()));
  if (!e) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

Easy make_easy(const std::string& url, long timeout_ms, const std::string& ca_file, std::string* body) {
  Easy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  // libcurl copies string options, so the URL may be a temporary of the caller. This does not hold
  // for the body pointer set below.
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: its 3xx status reaches accept_answer(), which takes only 200.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, USER_AGENT);
  // Setting this option makes libcurl decompress replies itself, so write_body() counts decoded
  // bytes.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, body);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  return easy;
}

void use_proxy(CURL* e, const Proxy& proxy) {
  curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
  // User name and password only: no GSS-API offer to an exit proxy.
  curl_easy_setopt(e, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
  // An IPv6 literal needs brackets, or its last group could be read as a port: "::1" becomes
  // "[::1]". The host must therefore come without a port or brackets of its own.
  const std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  curl_easy_setopt(e, CURLOPT_PROXY, host.c_str());  // copied by libcurl
  curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
  // An empty list sends every host through the proxy, whatever NO_PROXY says.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Half a pair counts as none, the same rule proxy_outbound() applies to a node's exit.
  const bool creds = proxy.username && proxy.password && !proxy.username->empty() && !proxy.password->empty();
  if (creds) {
    // libcurl URL-decodes these options; escaping first makes them reach
    // the proxy byte for byte, '%' included.
    const std::string user = escaped(e, *proxy.username);
    // A password "a%41" goes in as "a%2541" and is decoded back to "a%41"; unescaped it would
    // arrive as "aA".
    const std::string pass = escaped(e, *proxy.password);
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, pass.c_str());
  }
}

long response_code(CURL* e) {
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// The URL standard's unreserved characters plus ':', which a path may hold, so that IPv6 addresses
// stay as they are.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == ':';
}

// Works byte by byte, so "a/b c" gives "a%2Fb%20c" and the text cannot add a path segment or a
// query. The bytes must be unsigned, since a negative char would index outside the digits.
std::string path_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

std::string trim(const std::string& s) {
  constexpr const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Lenient where text() in the scoring throws: a field of the wrong type only leaves its part of
// the region empty.
std::string text_or_empty(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The field list has to name whatever merge_ip_data() reads from A, and "status", which
// accept_answer() requires. A field dropped here would silently read as empty or false there.
std::string service_a_url(const std::string& host) {
  return "http://" + host +
         "/json/?lang=zh-CN&fields=status,message,country,countryCode,region,regionName,city,isp,org,as,mobile,"
         "proxy,hosting,query";
}
std::string service_b_url(const std::string& host) { return "https://" + host + "/json"; }
std::string service_c_url(const std::string& host) { return "https://" + host + "/json/"; }
std::string region_url(const std::string& host, const std::string& ip) {
  return "http://" + host + "/json/" + path_escape(ip) + "?lang=zh-CN";
}

ip_scoring::ServiceAnswers query_services(const ServiceConfig& config, const Proxy& proxy, int timeout_seconds) {
  ensure_curl_global();
  // A negative value becomes 0, which libcurl takes as no time limit; the guard below then ends
  // the loop after about five seconds.
  const long timeout_ms = static_cast<long>(std::max(timeout_seconds, 0)) * 1000;
  const std::array<std::string, 3> urls = {service_a_url(config.host_a), service_b_url(config.host_b),
                                           service_c_url(config.host_c)};
  std::array<Transfer, 3> transfers;

  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  ip_scoring::ServiceAnswers answers;
  // libcurl would take port 0 for its default 1080: another proxy than asked.
  if (!multi || proxy.port < 1 || proxy.port > 65535) return answers;

  for (std::size_t i = 0; i < transfers.size(); ++i) {
    transfers[i].easy = make_easy(urls[i], timeout_ms, config.ca_file, &transfers[i].body);
    // A handle that could not be made only costs its own answer; the other requests still run.
    if (!transfers[i].easy) continue;
    use_proxy(transfers[i].easy.get(), proxy);
    curl_multi_add_handle(multi.get(), transfers[i].easy.get());
  }

  // Each transfer ends by its own time-out; the guard only stops a loop
  // that libcurl would fail to end.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms) + std::chrono::seconds(5);
  int running = 0;
  do {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    // Messages are read right after each perform, before `running` is tested, so the transfer that
    // brings it to 0 is still recorded.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (auto& t : transfers)
        if (t.easy.get() == msg->easy_handle) {
          t.done = true;
          t.result = msg->data.result;
        }
    }
    // Waits at most 200 ms and returns sooner on network activity. Skipped once nothing runs, so
    // the last reply is not delayed.
    if (running && curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr) != CURLM_OK) break;
  } while (running && std::chrono::steady_clock::now() < guard);

  // Same order as `urls`: index 0 is service A in both, which the is_service_a argument below
  // relies on.
  std::array<std::optional<nlohmann::json>*, 3> slots = {&answers.a, &answers.b, &answers.c};
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    Transfer& t = transfers[i];
    if (!t.easy) continue;
    if (t.done && t.result == CURLE_OK)
      *slots[i] = ip_scoring::accept_answer(response_code(t.easy.get()), t.body, /*is_service_a=*/i == 0);
    // Handles have to leave the multi handle before either is cleaned up, and `multi`, declared
    // after `transfers`, is destroyed before them.
    curl_multi_remove_handle(multi.get(), t.easy.get());
  }
  return answers;
}

std::optional<std::string> region_of_answer(long http_status, std::string_view body) {
  auto answer = ip_scoring::accept_answer(http_status, body, /*is_service_a=*/true);
  if (!answer) return std::nullopt;
  // The trim removes the joining blank when one part is missing. An accepted answer with neither
  // part gives an empty string, not nullopt.
  return trim(text_or_empty(*answer, "country") + " " + text_or_empty(*answer, "city"));
}

std::optional<std::string> lookup_region(const ServiceConfig& config, const std::string& ip) {
  try {
    ensure_curl_global();
    // Declared before the handle, so it is destroyed after it.
    std::string body;
    Easy easy = make_easy(region_url(config.host_a, ip), REGION_TIMEOUT_MS, config.ca_file, &body);
    if (!easy) return std::nullopt;
    // Direct: no proxy from the settings nor from the environment.
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    if (curl_easy_perform(easy.get()) != CURLE_OK) return std::nullopt;
    return region_of_answer(response_code(easy.get()), body);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velmora::ip_quality
