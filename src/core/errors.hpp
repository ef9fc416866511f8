#pragma once
// Errors that handlers and operations throw. Each says what went wrong, not
// how to answer it: the HTTP boundary maps every kind to its status in one
// place (http/router.cpp).
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

enum class ErrorKind {
  BadRequest,    // the request cannot be carried out as asked (400)
  Unauthorized,  // no valid credentials (401)
  NotFound,      // a named record or file does not exist (404)
  RemoteFailed,  // work on a relay server or a proxy failed; the detail says why (500)
  Busy,          // a shared resource (the database file) is held elsewhere; try again (503)
};

// An expected failure, answered as {"detail": "<detail>"}.
class ApiError : public std::runtime_error {
 public:
  ApiError(ErrorKind kind, std::string detail)
      : std::runtime_error(detail), kind_(kind), detail_(std::move(detail)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  ErrorKind kind_;
  std::string detail_;
};

template <ErrorKind K>
class KindedError : public ApiError {
 public:
  explicit KindedError(std::string detail) : ApiError(K, std::move(detail)) {}
};

using BadRequest = KindedError<ErrorKind::BadRequest>;
using Unauthorized = KindedError<ErrorKind::Unauthorized>;
using NotFound = KindedError<ErrorKind::NotFound>;
using RemoteFailed = KindedError<ErrorKind::RemoteFailed>;
using Busy = KindedError<ErrorKind::Busy>;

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
