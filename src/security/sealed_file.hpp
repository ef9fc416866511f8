#pragma once
// Files sealed with a passphrase, such as backups when BACKUP_PASSPHRASE is
// set. scrypt (memory-hard: N = 2^15, r = 8, p = 1, about 32 MiB) turns the
// passphrase and a random salt into a 256-bit key; AES-256-GCM encrypts the
// file under a random nonce, authenticating the header as well. Layout:
//
//   "VMSEAL01"  magic, 8 bytes
//   log2(N), r, p     one byte each
//   salt              16 bytes
//   nonce             12 bytes
//   ciphertext        as long as the plain file
//   tag               16 bytes
//
// Any program with OpenSSL opens one with the same steps (see README).
// Everything here blocks on file I/O and the key derivation.
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace velmora::security {

// The passphrase is wrong, or the file is damaged, cut short or not sealed.
class SealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `plain` sealed into `sealed`, a new file of mode 0600.
void seal_file(const std::filesystem::path& plain, const std::filesystem::path& sealed, std::string_view passphrase);

// Whether `file` starts like a sealed file.
bool is_sealed_file(const std::filesystem::path& file);

// Writes the contents of `sealed` into `plain`, a new file of mode 0600,
// and keeps it only when the tag proves them whole. Throws SealError (and
// leaves no `plain`).
void open_sealed_file(const std::filesystem::path& sealed, const std::filesystem::path& plain,
                      std::string_view passphrase);

}  // namespace velmora::security
