/*
 * Turns what Beast parsed into the Request handlers see and decides which failures deserve an
 * answer. The server calls apply_limits() before reading, is_malformed() on the result of reading
 * the headers, and framing_refusal() on the head before it reads the body. request_head() serves
 * that early stage, copying what it needs so that the Request does not depend on the parser.
 */
#include "http/request_reading.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace velmora::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void apply_limits(RequestParser& parser) {
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
}

Request request_head(const bhttp::request_header<>& in, const std::string& peer) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  std::string_view target = r.target;
  // Split before decoding: "/a%3Fb?x=1" has the path "/a?b" and one query pair.
  auto q = target.find('?');
  r.path = percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) r.query = parse_query(target.substr(q + 1));
  for (const auto& field : in) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.peer_address = peer;
  // Holds until the server has looked at the trusted proxies and overwrites it.
  r.client_address = peer;
  return r;
}

Request to_request(bhttp::request<bhttp::string_body>&& in, const std::string& peer) {
  Request r = request_head(in, peer);
  r.body = std::move(in.body());
  return r;
}

bool is_malformed(const beast::error_code& ec) {
  // Any code of Beast's HTTP errors would do here; only its category is wanted.
  static const beast::error_category& http_errors = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec && ec.category() == http_errors && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::body_limit &&
         ec != bhttp::error::header_limit;
}

std::optional<Response> framing_refusal(const bhttp::request_header<>& header) {
  const auto coding = header.find(bhttp::field::transfer_encoding);
  if (coding == header.end()) return std::nullopt;
  beast::string_view value = coding->value();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // find() gives the first field only, so a second Transfer-Encoding is caught by counting.
  if (!beast::iequals(value, "chunked") || header.count(bhttp::field::transfer_encoding) > 1)
    return error_response(501, "不支持的传输编码");
  if (header.count(bhttp::field::content_length) > 0)
    return error_response(400, "请求不能同时带有 Transfer-Encoding 和 Content-Length");
  return std::nullopt;
}

}  // namespace velmora::http
