#pragma once
// Secrets in two forms that never mix:
//
//   ClearSecret   what the operator typed and what SSH or a proxy is given;
//                 never stored, never logged (no stream operator, no
//                 conversion to text: reveal() names every use).
//   SealedSecret  what the database column holds: a stored-secret token, or
//                 empty when unset.
//
// Storing a ClearSecret or sending a SealedSecret is a compile error; the
// only ways across are seal() and unseal() in security/secrets.hpp.
#include <string>
#include <utility>

namespace velmora {

class ClearSecret {
 public:
  ClearSecret() = default;
  explicit ClearSecret(std::string text) : text_(std::move(text)) {}
  // For the one library call that needs the text itself.
  const std::string& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const ClearSecret&) const = default;

 private:
  std::string text_;
};

class SealedSecret {
 public:
  SealedSecret() = default;
  explicit SealedSecret(std::string token) : token_(std::move(token)) {}
  // The stored text: for the database and for comparisons in tests.
  const std::string& token() const { return token_; }
  bool empty() const { return token_.empty(); }
  bool operator==(const SealedSecret&) const = default;

 private:
  std::string token_;
};

}  // namespace velmora
