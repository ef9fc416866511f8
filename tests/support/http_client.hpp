#pragma once
// A small HTTP client over real sockets for the tests (libcurl).
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::test {

struct HttpResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lower_name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body = {},
                        const std::vector<std::string>& headers = {});

// Sends `raw` bytes as they are and returns everything the server answers
// until it closes the connection (or `timeout_ms` passes). The connection
// comes from `source` (another loopback address stands for another client).
std::string raw_exchange(unsigned short port, const std::string& raw, int timeout_ms = 3000,
                         const std::string& source = "127.0.0.1");

// A connection held open across the steps of a test, from `source`.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port, const std::string& source = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the server no longer takes bytes.
  bool send(const std::string& bytes);
  // What arrives until the server closes, `until` appears, or nothing
  // more comes for `timeout_ms`.
  std::string receive(int timeout_ms, const std::string& until = {});
  // Whether a receive saw the server close (or reset) the connection.
  bool closed_by_server() const { return closed_; }
  void close();

 private:
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace velmora::test
