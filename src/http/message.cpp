/*
 * Builds answers for handlers and finds values in the header and query lists, which are plain
 * vectors searched from the front. The error and message helpers go through json_response(), so
 * the content type and the treatment of bad text are settled there. Lookups return views into the
 * stored strings, valid only until those change or go away.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::http {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string_view> find_header(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// A name already present, in whatever case, keeps its spelling and place and gets the new value.
void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

Response json_response(int status, const nlohmann::ordered_json& body) {
  Response r;
  r.status = status;
  // Invalid UTF-8 is replaced; by default dump() would throw on it.
  r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.set_header("Content-Type", "application/json");
  return r;
}

Response json_response(const nlohmann::ordered_json& body) { return json_response(200, body); }

Response text_response(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", std::move(content_type));
  return r;
}

Response error_response(int status, std::string_view detail) {
  return json_response(status, nlohmann::ordered_json{{"detail", detail}});
}

Response message_response(std::string_view message) {
  return json_response(nlohmann::ordered_json{{"message", message}});
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The last part has no '&': emptying the view ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(part, true), "");
    } else {
      // Split before decoding, and at the first '=' only: "a=1%262=3" gives a the value "1&2=3".
      out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
    }
  }
  return out;
}

}  // namespace velmora::http
