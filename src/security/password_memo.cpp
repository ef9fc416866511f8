/*
 * Holds one HMAC of the last accepted password and the stored value it was accepted against;
 * remember replaces both under the mutex, and recalls is true only when both match.
 */
#include "security/password_memo.hpp"

#include "security/digest.hpp"
#include "security/random.hpp"

namespace velmora::security {

PasswordMemo::PasswordMemo() : key_(random_bytes(32)) {}

bool PasswordMemo::recalls(const std::string& stored, std::string_view candidate) const {
  const std::string mac = hmac_sha256(key_, candidate);
  std::lock_guard lock(mutex_);
  // An empty mac_ means nothing has been remembered yet.
  return !mac_.empty() && stored_ == stored && equal_constant_time(mac_, mac);
}

void PasswordMemo::remember(const std::string& stored, std::string_view candidate) {
  std::string mac = hmac_sha256(key_, candidate);
  std::lock_guard lock(mutex_);
  stored_ = stored;
  mac_ = std::move(mac);
}

}  // namespace velmora::security
