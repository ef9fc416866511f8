/*
 * Runs a route's handler and rewords the failures its RemoteFailures covers; ApiError and
 * ValidationError are caught first, so a broad predicate cannot reword them.
 */
#include "api/remote_failures.hpp"

#include <string>

namespace velmora::api {

awaitable<http::Response> answer_failures(RemoteFailures failures, http::Handler handler, http::RouteContext& ctx) {
  try {
    co_return co_await handler(ctx);
  } catch (const ApiError&) {
    throw;
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception& e) {
    if (!failures.covers(e)) throw;
    throw RemoteFailed(std::string(failures.prefix) + e.what());
  }
}

}  // namespace velmora::api
