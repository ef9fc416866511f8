#pragma once
// Asio as the whole program uses it. Boost 1.74's awaitable.hpp needs
// std::exchange without including <utility> itself.
#include <utility>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"

namespace velmora {
namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

template <class R>
awaitable<R> unwrap(awaitable<std::optional<R>> a) {
  std::optional<R> v = co_await std::move(a);
  co_return std::move(*v);
}

inline void post_to(asio::thread_pool& pool, std::function<void()> task) { asio::post(pool, std::move(task)); }
inline void post_to(BlockingPool& pool, std::function<void()> task) { pool.post(std::move(task)); }

// Runs blocking work `f` on `pool` and resumes the caller on its own
// executor with the result; an exception thrown by `f` is re-thrown there.
//
// `f` must be a named object: g++ 12 destroys a lambda (or any brace-
// initialised temporary) written inside a co_await expression twice, so
// taking an lvalue reference turns that mistake into a compile error:
//
//   auto work = [host] { return probe(host); };
//   auto result = co_await offload(pool, work);
template <class Pool, class F, class R = std::invoke_result_t<F&>>
awaitable<R> offload(Pool& pool, F& f) {
  static_assert(!std::is_void_v<R>, "offload work must return a value");
  auto initiate = [&pool, fn = f](auto handler) mutable {
    // The task must be copyable for std::function; the handler is not.
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    post_to(pool, [shared_handler, fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      std::optional<R> value;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(*shared_handler);
      asio::dispatch(ex, [shared_handler, error, value = std::move(value)]() mutable {
        (*shared_handler)(error, std::move(value));
      });
    });
  };
  return unwrap(asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      std::move(initiate), asio::use_awaitable));
}

}  // namespace velmora
