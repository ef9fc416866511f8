#pragma once
// An answer whose body is produced while it is being sent, such as a
// stream of Server-Sent Events. The server writes the headers, then each
// piece as next() yields it, and closes the connection at the end (the
// body's length is not known in advance).
#include <optional>
#include <string>

#include "core/async.hpp"

namespace velmora::http {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, or nothing at its end. Runs on the event
  // loop; it may wait as long as it likes, but should yield something (an
  // event-stream comment will do) now and then, so that a client that went
  // away is noticed by the failing write.
  virtual awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace velmora::http
