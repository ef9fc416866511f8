/*
 * Writes the log lines of a wrapped operation: started() first, then succeeded() or failed(), with
 * only the outcome reaching the audit logger.
 */
#include "core/logging/operation.hpp"

namespace velmora::logging::detail {
namespace {

std::string error_text(std::exception_ptr error) {
  // An exception_ptr can only be examined by rethrowing it.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

void OperationLog::started() const { component->log(Level::kDebug, "开始执行: " + label, {}, where); }

void OperationLog::succeeded() const { audit->log(Level::kInfo, "\u2705 " + label + " - 成功", {}, where); }

void OperationLog::failed(std::exception_ptr error) const {
  // Rendered once for both lines; only the component's record also gets the exception itself.
  std::string text = error_text(error);
  component->log(Level::kError, "执行失败: " + label + " - " + text, {error, std::nullopt}, where);
  audit->log(Level::kError, "\u274c " + label + " - 失败: " + text, {}, where);
}

}  // namespace velmora::logging::detail
