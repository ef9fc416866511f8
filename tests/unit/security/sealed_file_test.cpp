// Files sealed with a passphrase: round trips, the layout another program
// opens (Python's scrypt and AES-GCM, as the README shows), and every way a
// sealed file can fail to open, each leaving nothing behind.
#include "security/sealed_file.hpp"

#include <gtest/gtest.h>

#include "security/random.hpp"
#include "support/temp_dir.hpp"
#include "unit/security/test_support.hpp"

namespace velmora::security {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(SealedFile, RoundTripsAndOpensElsewhere) {
  TempDir dir;
  // An empty file, one multi-byte character, and a body of random bytes that need not be text.
  for (const std::string& content : {std::string(), std::string("短"), random_bytes(200000)}) {
    SCOPED_TRACE(content.size());
    // Each round starts from an empty directory because seal_file refuses a target that already
    // exists, as the test below shows.
    fs::remove_all(dir.path() / "case");
    fs::create_directory(dir.path() / "case");
    const fs::path plain = dir.path() / "case" / "plain", sealed = dir.path() / "case" / "sealed";
    write_file(plain, content);
    seal_file(plain, sealed, "口令 passphrase");
    EXPECT_TRUE(is_sealed_file(sealed));
    EXPECT_FALSE(is_sealed_file(plain));
    // The sealed form adds 55 bytes whatever the content: 39 of header (8 + 3 + 16 + 12) before
    // the body and a 16-byte GCM tag. An empty file therefore seals to 55 bytes.
    EXPECT_EQ(fs::file_size(sealed), content.size() + 8 + 3 + 16 + 12 + 16);
    EXPECT_EQ(fs::status(sealed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    open_sealed_file(sealed, dir.path() / "case" / "opened", "口令 passphrase");
    EXPECT_EQ(read_file(dir.path() / "case" / "opened"), content);
    const auto answer = testing::run_python_peer({{"op", "open_sealed"},
                                                  {"file", sealed.string()},
                                                  {"passphrase", "口令 passphrase"},
                                                  {"out", (dir.path() / "case" / "python").string()}});
    EXPECT_EQ(read_file(dir.path() / "case" / "python"), content);
  }
}

TEST(SealedFile, RefusesWhatItCannotOpenAndLeavesNothing) {
  TempDir dir;
  write_file(dir.path() / "plain", std::string(5000, 'p'));
  seal_file(dir.path() / "plain", dir.path() / "sealed", "right");
  const std::string good = read_file(dir.path() / "sealed");
  struct Case {
    const char* what;
    std::string bytes;
    const char* passphrase;
    const char* message;
  };
  // Works on a copy, so good stays whole and each case carries exactly one change.
  auto changed = [&](std::size_t at, char value) {
    std::string b = good;
    b[at] = value;
    return b;
  };
  // XOR with 1 flips the lowest bit, so that byte is sure to differ. Altered bytes give the same
  // message as a wrong passphrase, because the GCM tag check fails alike for a wrong key and for
  // changed data. Offset 8 falls in the 3 bytes after the first 8 of the header, and the salt
  // begins at 11. The 39-byte case ends where the body would begin, so it has no room for a tag.
  const Case cases[] = {
      {"a wrong passphrase", good, "wrong", "口令错误"},
      {"one byte of the body", changed(100, static_cast<char>(good[100] ^ 1)), "right", "口令错误"},
      {"the salt", changed(12, static_cast<char>(good[12] ^ 1)), "right", "口令错误"},
      {"r changed in the header", changed(9, 4), "right", "口令错误"},
      {"a key derivation past the limit", changed(8, 30), "right", "超出范围"},
      {"cut short", good.substr(0, good.size() - 1), "right", "口令错误"},
      {"only a header", good.substr(0, 39), "right", "已损坏"},
      {"not sealed", std::string(100, 'x'), "right", "不是加密的备份"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The input is rewritten for each case, while the output path stays the same and must still be
    // free every time.
    write_file(dir.path() / "input", c.bytes);
    try {
      open_sealed_file(dir.path() / "input", dir.path() / "opened", c.passphrase);
      ADD_FAILURE() << "opened";
    } catch (const SealError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "opened"));
  }
  // The target is the file sealed at the start. Its bytes are compared afterwards, so a refusal
  // that had already truncated or rewritten it would show.
  EXPECT_THROW(seal_file(dir.path() / "plain", dir.path() / "sealed", "again"), SealError) << "never over a file";
  EXPECT_EQ(read_file(dir.path() / "sealed"), good);
}

}  // namespace
}  // namespace velmora::security
