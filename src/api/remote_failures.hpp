#pragma once
// The failures of a route's work that are answered RemoteFailed with the
// route's own text in front ("部署失败: " + the failure's text), declared with
// the route (Route::failures in api/resource.hpp) and mapped in one place,
// answer_failures(), as the router maps ApiError. An ApiError or a
// ValidationError is always answered as itself.
//
//   {"POST", "/{node_id}/restart", &NodesApi::restart, http::kProtected, "", failures_of<DeployError>("重启失败: ")},
//
// A route whose remote work may fail in any way (in the database as well as
// on the server) marks that work, and only that, with remote_work():
//
//   auto deploy = [&] { return operations::deploy_node(...); };
//   const Node node = co_await remote_work(deploy);
//
// and declares failures_of<RemoteWorkFailed>(...).
#include <exception>
#include <stdexcept>
#include <string_view>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "http/router.hpp"

namespace velmora::api {

struct RemoteFailures {
  std::string_view prefix;
  // Whether a failure is one of those answered RemoteFailed; none when null.
  bool (*covers)(const std::exception&) = nullptr;
};

// Failures of type E (and types derived from it).
template <class E>
constexpr RemoteFailures failures_of(std::string_view prefix) {
  return {prefix, [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; }};
}

// A failure of a handler's remote work, with the text of the failure.
class RemoteWorkFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `work` (a named callable that starts the remote work and gives its
// awaitable) and turns any failure of it but an ApiError or a
// ValidationError into a RemoteWorkFailed with the same text. What the
// awaitable refers to must outlive it: a row loaded inside the work
// belongs in a coroutine lambda, not in a temporary argument.
template <class F>
auto remote_work(F& work) -> decltype(work()) {
  try {
    co_return co_await work();
  } catch (const ApiError&) {
    throw;
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception& e) {
    throw RemoteWorkFailed(e.what());
  }
}

// Runs `handler`; a failure that `failures` covers is answered
// RemoteFailed(prefix + its text), every other one goes on unchanged.
awaitable<http::Response> answer_failures(RemoteFailures failures, http::Handler handler, http::RouteContext& ctx);

}  // namespace velmora::api
