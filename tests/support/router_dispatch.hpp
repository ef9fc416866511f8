#pragma once
// A GET of `path` through a router alone, without a server: the answer its
// dispatch gives, on a loop of its own.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/router.hpp"

namespace velmora::test {

inline http::Response dispatch(const http::Router& router, const std::string& path) {
  asio::io_context loop;
  http::Request req;
  req.method = "GET";
  req.path = path;
  auto answer = asio::co_spawn(loop, router.dispatch(req), asio::use_future);
  loop.run();
  return answer.get();
}

}  // namespace velmora::test
