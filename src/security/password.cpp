#include "security/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "security/digest.hpp"

namespace velmora::security {
namespace {

constexpr std::size_t kBcryptHashSize = 60;
constexpr int kMinBcryptCost = 4;
constexpr int kMaxBcryptCost = 31;

// crypt_data is 32 KiB, too big for coroutine and pool-thread stacks, and it
// holds key schedule material, so it is wiped before it is freed.
struct CryptDataFree {
  void operator()(crypt_data* data) const {
    OPENSSL_cleanse(data, sizeof *data);
    delete data;
  }
};
using CryptData = std::unique_ptr<crypt_data, CryptDataFree>;

// A NUL-terminated copy of a secret that is wiped when it goes out of scope.
class SecretCopy {
 public:
  explicit SecretCopy(std::string_view s) : text_(s) {}
  ~SecretCopy() { OPENSSL_cleanse(text_.data(), text_.size()); }
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// crypt_r's result, or nullopt when it reports failure (NULL or a "*" token).
std::optional<std::string> run_crypt(std::string_view password, const char* setting) {
  const SecretCopy phrase(password);
  CryptData data(new crypt_data{});
  const char* result = crypt_r(phrase.c_str(), setting, data.get());
  if (result == nullptr || result[0] == '*') return std::nullopt;
  return std::string(result);
}

bool is_bcrypt_char(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string hash_password(std::string_view password, int cost) {
  if (has_nul(password)) throw std::invalid_argument("password contains a NUL byte");
  // Checked here because libxcrypt quietly turns cost 0 into its default.
  if (cost < kMinBcryptCost || cost > kMaxBcryptCost) {
    throw std::invalid_argument("bcrypt cost must be 4..31, got " + std::to_string(cost));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes passed: libxcrypt draws the salt from the OS itself.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    throw std::runtime_error("cannot make a bcrypt salt");
  }
  auto hash = run_crypt(password, setting);
  if (!hash || !is_bcrypt_hash(*hash)) throw std::runtime_error("bcrypt hashing failed");
  return std::move(*hash);
}

bool verify_password(std::string_view password, std::string_view hash) {
  // Only bcrypt: crypt would otherwise honour weak legacy schemes named by the stored text.
  if (has_nul(password) || !is_bcrypt_hash(hash)) return false;
  const std::string setting(hash);
  const auto computed = run_crypt(password, setting.c_str());
  return computed && equal_constant_time(*computed, hash);
}

bool is_bcrypt_hash(std::string_view s) {
  if (s.size() != kBcryptHashSize) return false;
  if (s[0] != '$' || s[1] != '2' || (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') || s[3] != '$') return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9' || s[6] != '$') return false;
  for (std::size_t i = 7; i < s.size(); ++i) {
    if (!is_bcrypt_char(s[i])) return false;
  }
  return true;
}

}  // namespace velmora::security
