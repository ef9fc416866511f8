#include "security/admin_password.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/crypto.h>

#include "core/platform.hpp"
#include "security/digest.hpp"
#include "security/password.hpp"

namespace velmora {
namespace fs = std::filesystem;

bool admin_password_matches(const std::string& configured, const std::string& candidate) {
  if (security::is_bcrypt_hash(configured)) return security::verify_password(candidate, configured);
  // Digests of equal size: the time taken tells nothing of either length.
  const std::string a = security::sha256(configured), b = security::sha256(candidate);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string replace_admin_password(std::string_view text, std::string_view stored) {
  static constexpr std::string_view kKey = "ADMIN_PASSWORD=";
  if (text.find(kKey) == std::string_view::npos) {
    std::string out(text);
    out += "\n";
    out += kKey;
    out += stored;
    out += "\n";
    return out;
  }
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(kKey, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += kKey;
    out += stored;
    std::size_t eol = text.find('\n', hit);
    if (eol == std::string_view::npos) {
      pos = text.size();
      break;
    }
    // Keep a CRLF file's line ends intact.
    pos = (eol > hit && text[eol - 1] == '\r') ? eol - 1 : eol;
  }
  out.append(text.substr(pos));
  return out;
}

void write_admin_password(const fs::path& env_file, std::string_view stored) {
  std::string text;
  std::error_code ec;
  if (fs::exists(env_file, ec)) {
    std::ifstream in(env_file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + env_file.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  const std::string updated = replace_admin_password(text, stored);

  // Write a sibling file and rename it over the original, so a failed write
  // never leaves a truncated settings file behind.
  fs::path tmp = env_file;
  tmp += ".tmp";
  // It holds the password's hash: the owner's alone, whatever the old file's mode.
  try {
    platform::write_private_file(tmp, updated);
  } catch (const std::system_error&) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot write " + env_file.string());
  }
  fs::rename(tmp, env_file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot write " + env_file.string());
  }
}

}  // namespace velmora
