#pragma once
// How the server reads a request off the wire: Beast's parser with the
// server's limits, the framing rules, and the Request that handlers see.
// Kept apart from the connection loop so that the request path can be
// driven in process (the HTTP fuzz target does).
#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"
#include "http/router.hpp"

namespace velmora::http {

inline constexpr std::size_t kHeaderLimit = 16 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the body and header limits on `parser`.
void apply_limits(RequestParser& parser);

// The request line and headers as handlers see them, without a body.
Request request_head(const boost::beast::http::request_header<>& in, const std::string& peer);

// The parsed message as handlers see it: the decoded path, the query pairs,
// the headers in order, the body and the peer's address.
Request to_request(boost::beast::http::request<boost::beast::http::string_body>&& in, const std::string& peer);

// A request the parser rejected, as opposed to a connection that ended or a
// size limit.
bool is_malformed(const boost::beast::error_code& ec);

// How the body is delimited must be beyond doubt, or a proxy in front of
// the panel could read the message differently (request smuggling). Only
// "chunked" is understood as a transfer coding, and it never goes with a
// Content-Length. The answer to send before closing, when refused.
std::optional<Response> framing_refusal(const boost::beast::http::request_header<>& header);

}  // namespace velmora::http
