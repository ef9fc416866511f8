#pragma once
// The operator's password as last accepted, kept as an HMAC under a key
// made when the process starts, never as text. A login with it then needs
// no bcrypt check, and so no place among checks that a flood of wrong
// passwords may fill; any other password still takes the full check. Tied
// to the stored value it was accepted against: a new password forgets it.
// Safe to use from any thread.
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::security {

class PasswordMemo {
 public:
  PasswordMemo();

  // Whether `candidate` is the password accepted last against `stored`.
  bool recalls(const std::string& stored, std::string_view candidate) const;
  void remember(const std::string& stored, std::string_view candidate);

 private:
  const std::string key_;
  mutable std::mutex mutex_;
  std::string stored_;
  std::string mac_;
};

}  // namespace velmora::security
