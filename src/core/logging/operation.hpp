#pragma once
// log_operation wraps an operation, plain or awaitable, so that every call
// is logged and audited:
//
//   auto sync_all = logging::log_operation("同步全部流量", [&](int limit) -> awaitable<int> { ... });
//   int n = co_await sync_all(10);
//
// Each call writes DEBUG "开始执行: <label>" to the logger named after the
// wrapping source file, runs the operation, and then writes INFO
// "✅ <label> - 成功" to the audit logger and returns the result unchanged;
// or, when it throws, writes ERROR "执行失败: <label> - <error>" with the
// exception to that logger and ERROR "❌ <label> - 失败: <error>" to the audit
// logger, and lets the same exception propagate.
#include <utility>  // before asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "core/logging/logger.hpp"
#include "core/logging/manager.hpp"

namespace velmora::logging {

namespace detail {

template <class T>
struct awaitable_traits : std::false_type {};
template <class T, class Executor>
struct awaitable_traits<boost::asio::awaitable<T, Executor>> : std::true_type {
  using value_type = T;
  using executor_type = Executor;
};

struct OperationLog {
  std::string label;
  Logger* component;
  Logger* audit;
  std::source_location where;

  void started() const;
  void succeeded() const;
  void failed(std::exception_ptr error) const;
};

}  // namespace detail

template <class F>
class LoggedOperation {
 public:
  LoggedOperation(detail::OperationLog log, F op)
      : state_(std::make_shared<State>(State{std::move(log), std::move(op)})) {}

  template <class... A>
  std::invoke_result_t<F&, A&&...> operator()(A&&... args) const {
    using R = std::invoke_result_t<F&, A&&...>;
    using Traits = detail::awaitable_traits<R>;
    if constexpr (Traits::value) {
      // The coroutine keeps the state and copies of the arguments alive
      // for as long as it runs, whatever happens to this wrapper.
      return run_async<typename Traits::value_type, typename Traits::executor_type>(
          state_, std::decay_t<A>(std::forward<A>(args))...);
    } else {
      const detail::OperationLog& log = state_->log;
      log.started();
      try {
        if constexpr (std::is_void_v<R>) {
          std::invoke(state_->op, std::forward<A>(args)...);
          log.succeeded();
        } else {
          R result = std::invoke(state_->op, std::forward<A>(args)...);
          log.succeeded();
          return static_cast<R>(result);
        }
      } catch (...) {
        log.failed(std::current_exception());
        throw;
      }
    }
  }

 private:
  struct State {
    detail::OperationLog log;
    F op;
  };

  template <class T, class Executor, class... V>
  static boost::asio::awaitable<T, Executor> run_async(std::shared_ptr<State> state, V... args) {
    state->log.started();
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
      try {
        // Named first: g++ 12 mishandles temporaries inside co_await.
        auto pending = std::invoke(state->op, std::move(args)...);
        co_await std::move(pending);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        state->log.failed(error);
        std::rethrow_exception(error);
      }
      state->log.succeeded();
    } else {
      std::optional<T> result;
      try {
        auto pending = std::invoke(state->op, std::move(args)...);
        T value = co_await std::move(pending);
        result.emplace(std::move(value));
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        state->log.failed(error);
        std::rethrow_exception(error);
      }
      state->log.succeeded();
      co_return std::move(*result);
    }
  }

  std::shared_ptr<State> state_;
};

// Wraps `op` with the given component and audit loggers.
template <class F>
LoggedOperation<std::decay_t<F>> log_operation(Logger& component, Logger& audit, std::string label, F&& op,
                                               std::source_location where = std::source_location::current()) {
  return LoggedOperation<std::decay_t<F>>(detail::OperationLog{std::move(label), &component, &audit, where},
                                          std::forward<F>(op));
}

// Wraps `op` with the process-wide loggers: the one named after the source
// file that wraps it (its module), and the audit logger.
template <class F>
LoggedOperation<std::decay_t<F>> log_operation(std::string label, F&& op,
                                               std::source_location where = std::source_location::current()) {
  return log_operation(get_logger(module_name(where.file_name())), get_audit_logger(), std::move(label),
                       std::forward<F>(op), where);
}

}  // namespace velmora::logging
