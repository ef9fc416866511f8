#pragma once
// Errors that handlers throw; the HTTP boundary maps each to its answer.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// An expected failure answered as {"detail": "<detail>"} with `status`.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// Request validation failed: answered 422 with `detail` the list of entries,
// each {"type", "loc", "msg"[, "ctx"]}.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(nlohmann::ordered_json entries)
      : std::runtime_error("validation failed"), entries_(std::move(entries)) {}
  const nlohmann::ordered_json& entries() const { return entries_; }

 private:
  nlohmann::ordered_json entries_;
};

// A start-up problem reported as one line before the process exits.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velmora
