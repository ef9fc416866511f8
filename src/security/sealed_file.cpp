/*
 * Encrypts a file under a passphrase and opens it again, working in 64 KiB blocks so that large
 * files are not held in memory. Both directions get the key from derive_key, set up the cipher
 * with start and send each block through pass. Sealing writes the tag last. Opening writes
 * plaintext as it goes and learns only at the tag whether it was genuine, so PendingFile removes
 * the output on any exit before keep().
 */
#include "security/sealed_file.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "core/platform.hpp"
#include "security/random.hpp"

namespace velmora::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "VMSEAL01";
// These three go into the header of each new file, and opening reads them from there. Changing
// them leaves existing files readable, as long as their values stay within the limits below.
constexpr std::uint8_t kLog2N = 15;
constexpr std::uint8_t kR = 8;
constexpr std::uint8_t kP = 1;
// What a file may ask of the key derivation: a header cannot make opening
// it cost more than this (N = 2^20 at r = 8 is 1 GiB).
constexpr std::uint8_t kMaxLog2N = 20;
constexpr std::uint8_t kMaxR = 16;
constexpr std::uint8_t kMaxP = 4;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 8 + 3 + 16 + 12 = 39 bytes. With the tag, a sealed empty file is 55 bytes, the least that
// open_sealed_file accepts.
constexpr std::size_t kHeaderSize = kMagic.size() + 3 + kSaltSize + kNonceSize;
constexpr std::size_t kBlock = 1 << 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string derive_key(std::string_view passphrase, std::string_view salt, std::uint8_t log2n, std::uint8_t r,
                       std::uint8_t p) {
  std::string key(32, '\0');
  // For the defaults N is 32768, and maxmem comes to 128 * 8 * 32771 + 2^20 = 34606080 bytes,
  // about 33 MiB.
  const std::uint64_t n = std::uint64_t{1} << log2n;
  // What scrypt needs for these parameters (128 r (N + p + 2) bytes), and a little room.
  const std::uint64_t maxmem = 128 * std::uint64_t{r} * (n + p + 2) + (std::uint64_t{1} << 20);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), bytes(salt), salt.size(), n, r, p, maxmem, bytes(key),
                     key.size()) != 1)
    throw SealError("无法由口令生成密钥");
  return key;
}

// The AES-256-GCM context for `key` and `nonce`, with `header` authenticated.
Cipher start(bool encrypting, const std::string& key, std::string_view nonce, std::string_view header) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is given. The last call has a null output, which makes the header authenticated
  // data: a changed header byte then fails the tag check.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypting) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypting) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(header), static_cast<int>(header.size())) != 1)
    throw SealError("无法初始化加密");
  return ctx;
}

// Passes `in` through the cipher into `out`.
void pass(EVP_CIPHER_CTX* ctx, std::string_view in, std::ofstream& out, std::string& scratch) {
  // GCM gives out as many bytes as it takes in; the extra 16 leave room for one cipher block. The
  // caller passes the same scratch each time, so its memory is reused.
  scratch.resize(in.size() + 16);
  int len = 0;
  if (EVP_CipherUpdate(ctx, bytes(scratch), &len, bytes(in), static_cast<int>(in.size())) != 1)
    throw SealError("加密失败");
  // A failed write is not reported here. It stays in the stream's state until the caller checks
  // flush().
  out.write(scratch.data(), len);
}

// Removes the file unless kept.
class PendingFile {
 public:
  // If create_private_file throws, the destructor does not run, so this class removes nothing at
  // that path.
  explicit PendingFile(fs::path file) : file_(std::move(file)) { platform::create_private_file(file_); }
  ~PendingFile() {
    if (kept_) return;
    // The destructor may run while another exception unwinds, so a failed removal must not throw.
    std::error_code ec;
    fs::remove(file_, ec);
  }
  void keep() { kept_ = true; }

 private:
  fs::path file_;
  bool kept_ = false;
};

}  // namespace

void seal_file(const fs::path& plain, const fs::path& sealed, std::string_view passphrase) {
  std::ifstream in(plain, std::ios::binary);
  if (!in) throw SealError("无法读取 " + plain.string());
  // Checked before PendingFile takes the path, so this refusal leaves the existing file in place.
  if (fs::exists(sealed)) throw SealError("文件已存在: " + sealed.string());
  // Declared before out, so on a throw the stream is closed first and the file removed after it.
  PendingFile pending(sealed);
  std::ofstream out(sealed, std::ios::binary | std::ios::trunc);

  // A fresh salt gives each file its own key, even under the same passphrase. GCM loses its
  // protection if a nonce repeats under one key.
  const std::string salt = random_bytes(kSaltSize);
  const std::string nonce = random_bytes(kNonceSize);
  std::string header(kMagic);
  header += static_cast<char>(kLog2N);
  header += static_cast<char>(kR);
  header += static_cast<char>(kP);
  header += salt;
  header += nonce;
  const Cipher ctx = start(true, derive_key(passphrase, salt, kLog2N, kR, kP), nonce, header);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));

  std::string block(kBlock, '\0'), scratch;
  // The last read usually comes up short and sets the fail state, yet gcount() still tells how
  // much arrived. A file of 100000 bytes passes 65536, then 34464, and the loop ends.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) pass(ctx.get(), std::string_view(block.data(), static_cast<std::size_t>(in.gcount())), out, scratch);
  }
  if (in.bad()) throw SealError("无法读取 " + plain.string());
  int len = 0;
  scratch.resize(16);
  std::string tag(kTagSize, '\0');
  // The final call produces no more bytes in GCM but completes the tag, so the tag can only be
  // fetched after it.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(scratch), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1)
    throw SealError("加密失败");
  out.write(tag.data(), static_cast<std::streamsize>(tag.size()));
  if (!out.flush()) throw SealError("无法写入 " + sealed.string());
  pending.keep();
}

bool is_sealed_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic(kMagic.size(), '\0');
  return in.read(magic.data(), static_cast<std::streamsize>(magic.size())) && magic == kMagic;
}

void open_sealed_file(const fs::path& sealed, const fs::path& plain, std::string_view passphrase) {
  std::ifstream in(sealed, std::ios::binary);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(sealed, ec);
  if (!in || ec || size < kHeaderSize + kTagSize) throw SealError("不是加密的备份，或已损坏");
  std::string header(kHeaderSize, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  if (!in || std::string_view(header).substr(0, kMagic.size()) != kMagic) throw SealError("不是加密的备份，或已损坏");
  const auto log2n = static_cast<std::uint8_t>(header[kMagic.size()]);
  const auto r = static_cast<std::uint8_t>(header[kMagic.size() + 1]);
  const auto p = static_cast<std::uint8_t>(header[kMagic.size() + 2]);
  // Checked before any derivation: the tag cannot vouch for these bytes yet, since checking it
  // takes the key they help to make. The upper limit also keeps the shift in derive_key within 64
  // bits.
  if (log2n == 0 || log2n > kMaxLog2N || r == 0 || r > kMaxR || p == 0 || p > kMaxP)
    throw SealError("加密参数超出范围");
  const std::string_view salt = std::string_view(header).substr(kMagic.size() + 3, kSaltSize);
  const std::string_view nonce = std::string_view(header).substr(kMagic.size() + 3 + kSaltSize, kNonceSize);
  const Cipher ctx = start(false, derive_key(passphrase, salt, log2n, r, p), nonce, header);

  PendingFile pending(plain);
  std::ofstream out(plain, std::ios::binary | std::ios::trunc);
  // Cannot wrap, because the size was checked above. All between header and tag is ciphertext, so
  // a 100055-byte file holds 100000 bytes of it.
  std::uintmax_t left = size - kHeaderSize - kTagSize;
  std::string block(kBlock, '\0'), scratch;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
    if (!in.read(block.data(), static_cast<std::streamsize>(n))) throw SealError("备份已损坏或不完整");
    pass(ctx.get(), std::string_view(block.data(), n), out, scratch);
    left -= n;
  }
  std::string tag(kTagSize, '\0');
  if (!in.read(tag.data(), static_cast<std::streamsize>(tag.size()))) throw SealError("备份已损坏或不完整");
  int len = 0;
  scratch.resize(16);
  // The expected tag has to be set before the final call, which compares it. A wrong passphrase
  // and a changed byte fail alike, so the message names both.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(scratch), &len) != 1)
    throw SealError("口令错误，或备份已损坏");
  if (!out.flush()) throw SealError("无法写入 " + plain.string());
  pending.keep();
}

}  // namespace velmora::security
