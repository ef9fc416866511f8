#pragma once
// The request and answer as handlers see them, independent of the HTTP
// library that reads and writes them.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/percent_encoding.hpp"

namespace velmora::http {

class BodyStream;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // raw request target
  std::string path;    // percent-decoded path
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  HeaderList headers;
  std::string body;
  std::string peer_address;    // the socket's peer
  std::string client_address;  // whom the peer speaks for (see client_address.hpp)
  // Claims of the bearer check when it was made as the headers arrived
  // (Router::body_allowance); null when it was not.
  nlohmann::json bearer_claims;

  // Case-insensitive header lookup; the first occurrence wins.
  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is streamed from this file instead.
  std::optional<std::filesystem::path> file;
  // When set, the body is written as the stream produces it, and the
  // connection closes after it (see body_stream.hpp).
  std::shared_ptr<BodyStream> stream;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// {"detail": ...} and friends.
Response json_response(int status, const nlohmann::ordered_json& body);
Response json_response(const nlohmann::ordered_json& body);
Response text_response(int status, std::string body, std::string content_type);
Response error_response(int status, std::string_view detail);
Response message_response(std::string_view message);

// Parses "a=1&b=%20x" (plus means space).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
using velmora::percent_decode;
using velmora::percent_encode;

}  // namespace velmora::http
