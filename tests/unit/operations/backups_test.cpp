// Backups of a real installation folder and their restore into another.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "core/platform.hpp"
#include "operations/backups.hpp"
#include "security/digest.hpp"
#include "security/secrets.hpp"
#include "storage/migrations.hpp"
#include "storage/tar_archive.hpp"
#include "support/seed.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using operations::Installation;
using operations::RestoreRefused;
using test::read_file;
using test::TempDir;
using test::write_file;

// An installation as the panel leaves it: key file, database, pinned keys, .env.
struct Install {
  // Members are built in declaration order and each reads those above it: paths needs dir,
  // settings needs paths, where needs both, db needs settings. Reordering them would read members
  // not yet built. Destruction runs the other way, so the database is closed before its folder
  // goes.
  TempDir dir;
  AppPaths paths = AppPaths::rooted_at(dir.path());
  Settings settings = load_settings(paths, {});
  Installation where = Installation::of(settings, paths);
  // Held by pointer so that a test can close the database with reset() before restoring into this
  // installation, while the folder and the paths stay usable.
  std::unique_ptr<Database> db = [&] {
    auto d = std::make_unique<Database>(settings.database_path(), false);
    d->init_schema();
    return d;
  }();

  Install() {
    write_file(where.known_hosts, "[203.0.113.7]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPinned\n");
    write_file(where.env_file, "SUBSCRIBE_BASE_URL=https://panel.example.com\n");
  }

  // What a restore may not touch when it refuses.
  std::string fingerprint() const {
    // Contents first: a raw digest for each of the four files, or "-" for one that is missing, so
    // that a file created, deleted or rewritten changes the string.
    std::string out;
    for (const fs::path& f : {where.database, where.key_file, where.known_hosts, where.env_file})
      out += fs::exists(f) ? security::sha256_of_file(f) : "-";
    // Then the names in the two folders, one level deep, which catches staging files or folders
    // left behind by a refused restore.
    for (const auto& e : fs::directory_iterator(dir.path())) out += e.path().filename().string() + ";";
    for (const auto& e : fs::directory_iterator(paths.data_dir())) out += e.path().filename().string() + ";";
    return out;
  }
};

// Returns the first column of the first row, still encrypted. The callers pass queries without a
// WHERE clause, so they rely on the table holding the one row they seeded.
std::string stored_secret(Database& db, const char* sql) {
  return db.connection().execAndGet(sql).getString();
}

TEST(Backups, TakenUnderWritesRestoreEveryAnsweredRowAndTheSecrets) {
  Install a;
  Server s = test::seed_server(*a.db);
  s.ssh_password = security::seal(a.settings.ENCRYPTION_KEY, ClearSecret("ssh-pass-甲"));
  Socks5Proxy p = test::seed_proxy(*a.db);
  p.password = security::seal(a.settings.ENCRYPTION_KEY, ClearSecret("proxy-pass"));
  // Sealing changed only the structs in memory; without these updates the backup would hold the
  // seeded values instead of the sealed passwords.
  a.db->write([&] {
    db::update(*a.db, s);
    db::update(*a.db, p);
  });

  // Another connection commits one customer at a time while the backup runs.
  std::atomic<int> committed{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Database w(a.settings.database_path(), false);
    while (!stop) {
      try {
        // The name is taken from the count, which moves only after a success. If the insert of
        // 客户-57 finds the file busy, the next round tries 客户-57 again.
        test::seed_customer(w, "客户-" + std::to_string(committed.load()));
        // Counted only once the insert has returned, so the number never runs ahead of what is
        // really stored.
        ++committed;
      } catch (const std::exception&) {
        // Busy while the copy holds the file: not answered, not counted.
      }
    }
  });
  while (committed < 200) std::this_thread::yield();
  // Read before the backup starts, which makes it a lower bound. With 200 rows answered here and
  // the writer still going, the copy may hold 200 or more, but never fewer.
  const int answered = committed.load();
  operations::BackupInfo taken;
  try {
    taken = operations::take_backup(a.where);
  } catch (...) {
    // Destroying a thread that was not joined ends the process, so the writer is joined before the
    // exception goes on. The flag has to be set first, or the join would wait for ever.
    stop = true;
    writer.join();
    throw;
  }
  stop = true;
  writer.join();
  // The mask drops the special bits; what remains must be exactly 0600, as the archive contains
  // the encryption key.
  EXPECT_EQ(fs::status(a.where.backups / taken.name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  Install b;
  // Read now, because the restore overwrites this file and the old key is compared with its kept
  // copy afterwards.
  const std::string b_key = read_file(b.where.key_file);
  b.db.reset();  // the second panel is stopped
  const operations::RestoreReport report = operations::restore_backup(a.where.backups / taken.name, b.where);
  EXPECT_EQ(report.schema_version, latest_schema_version());
  EXPECT_EQ(read_file(report.replaced / ".encryption_key"), b_key) << "the replaced key is kept beside the backup";
  EXPECT_TRUE(fs::exists(report.replaced / "app.db"));

  Database restored(b.settings.database_path(), false);
  EXPECT_EQ(restored.connection().execAndGet("PRAGMA integrity_check").getString(), "ok");
  // At least, not exactly: rows committed between the reading of the count and the copy may be in
  // the backup too.
  EXPECT_GE(restored.connection().execAndGet("SELECT count(*) FROM customers").getInt(), answered);
  // Read from disk again, since b.settings was loaded before the restore and still holds the
  // replaced key. The secrets were sealed with the key of the first installation and open only
  // with that one.
  const std::string key = read_file(b.where.key_file);
  EXPECT_EQ(key, read_file(a.where.key_file));
  EXPECT_EQ(security::decrypt_string(key, stored_secret(restored, "SELECT ssh_password FROM servers")), "ssh-pass-甲");
  EXPECT_EQ(security::decrypt_string(key, stored_secret(restored, "SELECT password FROM socks5_proxies")), "proxy-pass");
  EXPECT_EQ(read_file(b.where.known_hosts), read_file(a.where.known_hosts));
  EXPECT_EQ(read_file(b.where.env_file), read_file(a.where.env_file));
  EXPECT_EQ(fs::status(b.where.database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The members of a good backup, unpacked, to be altered and packed again.
struct Unpacked {
  TempDir dir;
  explicit Unpacked(const fs::path& archive) {
    // Accepts each member under its own name with the largest possible limit, so that the helper
    // itself turns nothing away and the refusals tested are those of the restore.
    read_tar_gz(archive, [&](const std::string& name) { return std::optional(ArchiveTarget{dir.path() / name, UINTMAX_MAX}); });
  }
  fs::path operator/(const char* name) const { return dir.path() / name; }
  // Changes the manifest's entry of `name`; null takes it out.
  void set_entry(const char* name, const nlohmann::json& entry) const {
    // Edits the copy in the unpacked folder, so it has to run before pack. An entry changed here
    // survives only a pack without reseal, as resealing rewrites the entries of the files present.
    nlohmann::json manifest = nlohmann::json::parse(read_file(dir.path() / "manifest.json"));
    if (entry.is_null()) {
      manifest["files"].erase(name);
    } else {
      manifest["files"][name] = entry;
    }
    write_file(dir.path() / "manifest.json", manifest.dump());
  }
  // Packs the members present; with `reseal` the manifest's checksums are
  // made to match what they now hold.
  fs::path pack(const fs::path& folder, bool reseal) const {
    // Read again here, so that earlier edits by set_entry or by a test are carried into the
    // archive.
    nlohmann::json manifest = nlohmann::json::parse(read_file(dir.path() / "manifest.json"));
    // The manifest leads the list because a restore refuses an archive in which it is not first.
    std::vector<ArchiveMember> members = {{"manifest.json", dir.path() / "manifest.json"}};
    for (const char* name : {"app.db", ".encryption_key", "known_hosts", ".env"}) {
      const fs::path file = dir.path() / name;
      // A missing file is left out of the archive, but its manifest entry stays, even with reseal.
      // Dropping a file cleanly therefore also takes set_entry with null.
      if (!fs::exists(file)) continue;
      members.push_back({name, file});
      if (reseal)
        manifest["files"][name] = {{"size", fs::file_size(file)},
                                   {"sha256", security::to_hex(security::sha256_of_file(file))}};
    }
    // Written before write_tar_gz runs, since the member list holds only the path and the file has
    // to be final by then.
    write_file(dir.path() / "manifest.json", manifest.dump());
    // Shared by all Unpacked objects, so that cases packing into the same folder get altered-1,
    // altered-2 and so on instead of overwriting each other.
    static int packed = 0;
    const fs::path out = folder / ("altered-" + std::to_string(++packed) + ".tar.gz");
    write_tar_gz(out, members);
    return out;
  }
};

TEST(Backups, RestoreRefusesWhatItCannotTrustAndChangesNothing) {
  Install a;
  Server s = test::seed_server(*a.db);
  s.ssh_password = security::seal(a.settings.ENCRYPTION_KEY, ClearSecret("ssh-pass"));
  a.db->write([&] { db::update(*a.db, s); });
  // Taken once and never altered: the cases work on unpacked copies or on copied bytes, and the
  // last step restores this very file.
  const fs::path good = a.where.backups / operations::take_backup(a.where).name;
  TempDir scratch;

  struct Case {
    const char* what;
    // Run only when the loop reaches the case. The lambdas capture by reference, so the good
    // archive's path and the scratch folder must outlive the table.
    std::function<fs::path()> make;
    // A part of the expected message. It shows that the intended check refused the archive, not an
    // earlier one that happened to fail.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"truncated",
       [&] {
         const std::string bytes = read_file(good);
         write_file(scratch.path() / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
         return scratch.path() / "cut.tar.gz";
       },
       "备份文件已损坏或不完整"},
      {"not an archive",
       [&] {
         write_file(scratch.path() / "text.tar.gz", "hello");
         return scratch.path() / "text.tar.gz";
       },
       "备份文件已损坏或不完整"},
      {"database altered after the manifest",
       [&] {
         Unpacked u(good);
         // The result is still a sound database, so only the checksum can give it away. The
         // temporary connection closes at the end of the statement, before pack reads the file.
         SQLite::Database(( u / "app.db").string(), SQLite::OPEN_READWRITE).exec("DELETE FROM servers");
         return u.pack(scratch.path(), false);
       },
       "app.db 的校验和不符"},
      {"key file missing",
       [&] {
         Unpacked u(good);
         // The manifest still lists the key, and that mismatch is what the restore has to notice.
         fs::remove(u / ".encryption_key");
         return u.pack(scratch.path(), false);
       },
       ".encryption_key 与清单不符"},
      {"no manifest",
       [&] {
         Unpacked u(good);
         // Packed by hand, because pack puts the manifest into each archive it writes.
         write_tar_gz(scratch.path() / "bare.tar.gz", {{"app.db", u / "app.db"}, {".encryption_key", u / ".encryption_key"}});
         return scratch.path() / "bare.tar.gz";
       },
       "缺少或无法读取清单"},
      {"made by a newer schema",
       [&] {
         Unpacked u(good);
         // One past the newest version this build knows. Resealing makes the checksums match, so
         // the refusal has to come from the version itself.
         SQLite::Database((u / "app.db").string(), SQLite::OPEN_READWRITE)
             .exec("PRAGMA user_version = " + std::to_string(latest_schema_version() + 1));
         return u.pack(scratch.path(), true);
       },
       "高于本程序支持的版本"},
      {"a key that does not open the secrets",
       [&] {
         Unpacked u(good);
         // The file is resealed, so its checksum is right; the mismatch shows only when the stored
         // ssh_password is tried with this key.
         write_file(u / ".encryption_key", "bm90LXRoZS1rZXktb2YtdGhpcy1kYXRhYmFzZS0wMTIzNA");
         return u.pack(scratch.path(), true);
       },
       "无法解密"},
      {"a member larger than the manifest says, refused as it streams",
       [&] {
         Unpacked u(good);
         // The real file is larger than 1000 bytes. The expected message is the one about the
         // manifest, not the checksum one, so the size must stop it before the digest is compared.
         u.set_entry("app.db", {{"size", 1000}, {"sha256", "00"}});
         return u.pack(scratch.path(), false);
       },
       "app.db 与清单不符"},
      {"a manifest that claims more than any disk holds",
       [&] {
         Unpacked u(good);
         // 2 to the power of 50 bytes is one pebibyte. The shift is done on uintmax_t because a
         // 32-bit int cannot be shifted that far.
         u.set_entry("app.db", {{"size", std::uintmax_t{1} << 50}, {"sha256", "00"}});
         return u.pack(scratch.path(), false);
       },
       "清单所列文件过大"},
      {"a manifest past its own limit",
       [&] {
         Unpacked u(good);
         nlohmann::json manifest = nlohmann::json::parse(read_file(u / "manifest.json"));
         // The file entries stay correct; 100000 spaces only push the manifest's own size past its
         // limit. They survive pack, which parses and dumps the whole object.
         manifest["padding"] = std::string(100000, ' ');
         write_file(u / "manifest.json", manifest.dump());
         return u.pack(scratch.path(), false);
       },
       "清单 manifest.json 过大"},
      {"the manifest after another member",
       [&] {
         Unpacked u(good);
         // All the needed members are there and unaltered; only the extra README in front moves
         // the manifest to second place.
         write_tar_gz(scratch.path() / "late.tar.gz", {{"README", u / ".env"},
                                                      {"manifest.json", u / "manifest.json"},
                                                      {"app.db", u / "app.db"},
                                                      {".encryption_key", u / ".encryption_key"}});
         return scratch.path() / "late.tar.gz";
       },
       "不在最前"},
      {"a trigger in the database",
       [&] {
         Unpacked u(good);
         // The tables and rows are untouched and the checksums resealed, so only a look at the
         // schema can find the trigger. Once restored, it would empty servers at the next new
         // customer.
         SQLite::Database((u / "app.db").string(), SQLite::OPEN_READWRITE)
             .exec("CREATE TRIGGER wipe AFTER INSERT ON customers BEGIN DELETE FROM servers; END");
         return u.pack(scratch.path(), true);
       },
       "触发器 wipe"},
      {"a view in the database",
       [&] {
         Unpacked u(good);
         SQLite::Database((u / "app.db").string(), SQLite::OPEN_READWRITE)
             .exec("CREATE VIEW secrets AS SELECT ssh_password FROM servers");
         return u.pack(scratch.path(), true);
       },
       "视图 secrets"},
      {"a table the panel does not know",
       [&] {
         Unpacked u(good);
         SQLite::Database((u / "app.db").string(), SQLite::OPEN_READWRITE).exec("CREATE TABLE extra (x TEXT)");
         return u.pack(scratch.path(), true);
       },
       "未知的表 extra"},
      {"a damaged database with matching checksums",
       [&] {
         Unpacked u(good);
         std::string bytes = read_file(u / "app.db");
         // Starting at 4096 spares the 100-byte SQLite header, so the file is still recognised as
         // a database. From there the bytes at 4096, 4193, 4290 and so on are overwritten.
         for (std::size_t i = 4096; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(0xA5);
         write_file(u / "app.db", bytes);
         return u.pack(scratch.path(), true);
       },
       "备份中的数据库"},
  };

  Install b;
  b.db.reset();
  // One fingerprint serves all the cases: as each refusal must change nothing, the next case
  // starts from the same state.
  const std::string before = b.fingerprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built outside the try block, so that a RestoreRefused caught below can only come from the
    // restore.
    const fs::path archive = c.make();
    try {
      operations::restore_backup(archive, b.where);
      ADD_FAILURE() << "restored";
    } catch (const RestoreRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(b.fingerprint(), before);
    // The fingerprint covers only the target installation. Replaced files are kept beside the
    // archive, so that folder is searched as well.
    for (const auto& e : fs::directory_iterator(archive.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("replaced-")) << e.path();
  }

  // A running panel holds its data folder: nothing is restored under it.
  {
    // Stands in for the running panel. The lock lives until the end of this block, which frees the
    // folder for the restore after it.
    auto running = platform::DirectoryLock::try_acquire(b.paths.data_dir(), false);
    ASSERT_TRUE(running);
    try {
      operations::restore_backup(good, b.where);
      ADD_FAILURE() << "restored under a running panel";
    } catch (const RestoreRefused& e) {
      EXPECT_NE(std::string(e.what()).find("面板正在运行"), std::string::npos) << e.what();
    }
    EXPECT_EQ(b.fingerprint(), before);
  }
  // Shows that the refusals above came from the alterations and the lock, not from a fault in the
  // archive or the target.
  EXPECT_NO_THROW(operations::restore_backup(good, b.where)) << "the good one restores";
}

// A backup without .env or known_hosts leaves the installation's own: the
// settings (and the password in .env) stay those of the installation.
TEST(Backups, RestoreKeepsWhatTheBackupDoesNotHold) {
  Install a;
  const fs::path good = a.where.backups / operations::take_backup(a.where).name;
  Unpacked u(good);
  // File and entry go together: an entry without its file would be refused, as in the missing key
  // case above.
  for (const char* name : {".env", "known_hosts"}) {
    fs::remove(u / name);
    u.set_entry(name, nullptr);
  }
  TempDir scratch;
  const fs::path bare = u.pack(scratch.path(), true);

  Install b;
  // Both files get contents that differ from what the constructor wrote in either installation, so
  // a copy from the backup would be noticed.
  write_file(b.where.env_file, "ADMIN_PASSWORD=$2b$12$installationsownhash\n");
  write_file(b.where.known_hosts, "[198.51.100.9]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn\n");
  b.db.reset();
  const operations::RestoreReport report = operations::restore_backup(bare, b.where);
  EXPECT_EQ(read_file(b.where.env_file), "ADMIN_PASSWORD=$2b$12$installationsownhash\n");
  EXPECT_EQ(read_file(b.where.known_hosts), "[198.51.100.9]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn\n");
  // Nothing took the place of .env, so no old copy of it was set aside.
  EXPECT_FALSE(fs::exists(report.replaced / ".env"));
  EXPECT_EQ(read_file(b.where.key_file), read_file(a.where.key_file)) << "what it holds is restored";
}

TEST(Backups, NamesListingAndPruning) {
  Install a;
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(operations::take_backup(a.where).name);
  write_file(a.where.backups / "notes.txt", "kept");

  std::vector<std::string> listed;
  for (const auto& b : operations::list_backups(a.where)) listed.push_back(b.name);
  // Taken as first, second, third, they must be listed as third, second, first, even when all
  // three fall within the same second.
  EXPECT_EQ(listed, (std::vector<std::string>{taken.rbegin(), taken.rend()})) << "newest first";

  EXPECT_TRUE(operations::backup_file(a.where, taken[0]));
  // These cover a path out of the folder, a file that is no backup, a well-formed name with no
  // file behind it, the parent folder, an empty name, and a valid name with a path appended.
  for (const char* name : {"../app.db", "notes.txt", "velmora-backup-20261217-120000.tar.gz", "..", "",
                           "velmora-backup-20261217-120000.tar.gz/../../app.db"})
    EXPECT_FALSE(operations::backup_file(a.where, name)) << name;

  // Keeps two, so of the three only taken[0] goes.
  operations::prune_backups(a.where, 2);
  listed.clear();
  for (const auto& b : operations::list_backups(a.where)) listed.push_back(b.name);
  EXPECT_EQ(listed, (std::vector<std::string>{taken[2], taken[1]}));
  EXPECT_TRUE(fs::exists(a.where.backups / "notes.txt")) << "other files are left alone";
}

// Backups taken through the API never push out the newest one of the
// schedule or the command line, however many there are.
TEST(Backups, ApiBackupsNeverPushOutTheLastScheduledOne) {
  Install a;
  const std::string scheduled = operations::take_backup(a.where).name;
  std::vector<std::string> by_api;
  for (int i = 0; i < 4; ++i) {
    by_api.push_back(operations::take_backup(a.where, operations::BackupOrigin::kApi).name);
    // Pruned after each backup, with a limit of two. At the end the two newest, by_api[3] and
    // by_api[2], fill the limit, and the scheduled one stays as a third.
    operations::prune_backups(a.where, 2);
  }
  std::vector<std::string> listed;
  for (const auto& b : operations::list_backups(a.where)) listed.push_back(b.name);
  EXPECT_EQ(listed, (std::vector<std::string>{by_api[3], by_api[2], scheduled}));
  EXPECT_TRUE(by_api[0].ends_with("-api.tar.gz")) << by_api[0];

  // Now the newest two are this one and by_api[3]. The first scheduled backup is no longer the
  // newest of its kind, so nothing holds it back from pruning.
  const std::string next = operations::take_backup(a.where).name;
  operations::prune_backups(a.where, 2);
  listed.clear();
  for (const auto& b : operations::list_backups(a.where)) listed.push_back(b.name);
  EXPECT_EQ(listed, (std::vector<std::string>{next, by_api[3]})) << "a newer scheduled one takes its place";
}

// With a passphrase, backups are sealed at rest: nothing of the database or
// the key can be read from the file, and a restore needs the passphrase.
TEST(Backups, SealedWithThePassphraseAndRestoredOnlyWithIt) {
  Install a;
  Server s = test::seed_server(*a.db);
  s.ssh_password = security::seal(a.settings.ENCRYPTION_KEY, ClearSecret("sealed-relay-pass"));
  a.db->write([&] { db::update(*a.db, s); });
  // Set on the installation after it was built; taking a backup and restoring one both read the
  // passphrase from there.
  a.where.passphrase = "correct horse battery staple";
  const operations::BackupInfo taken = operations::take_backup(a.where);
  EXPECT_TRUE(taken.sealed);
  EXPECT_TRUE(taken.name.ends_with(".tar.gz.enc")) << taken.name;
  const fs::path file = a.where.backups / taken.name;
  const std::string bytes = read_file(file);
  // The first eight bytes are a readable marker, which tells a sealed file from a plain archive.
  EXPECT_EQ(bytes.substr(0, 8), "VMSEAL01");
  EXPECT_EQ(bytes.find(read_file(a.where.key_file)), std::string::npos);
  EXPECT_EQ(bytes.find("SQLite format"), std::string::npos);
  EXPECT_EQ(operations::list_backups(a.where).front().name, taken.name);

  Install b;
  b.db.reset();
  const std::string before = b.fingerprint();
  // The empty string stands for an installation with no passphrase set, the other for a wrong one.
  // Both must refuse and leave the target as it was.
  for (const char* passphrase : {"", "wrong horse battery staple"}) {
    b.where.passphrase = passphrase;
    EXPECT_THROW(operations::restore_backup(file, b.where), RestoreRefused) << passphrase;
    EXPECT_EQ(b.fingerprint(), before);
  }
  // One byte changed anywhere fails the tag.
  TempDir scratch;
  std::string altered = bytes;
  // Flips the lowest bit of the middle byte and leaves the length as it is.
  altered[altered.size() / 2] ^= 1;
  write_file(scratch.path() / "altered.tar.gz.enc", altered);
  // The right passphrase is set here, so that only the altered byte can be the reason for the
  // refusal. The restore of the intact file below needs it too.
  b.where.passphrase = a.where.passphrase;
  EXPECT_THROW(operations::restore_backup(scratch.path() / "altered.tar.gz.enc", b.where), RestoreRefused);
  EXPECT_EQ(b.fingerprint(), before);

  operations::restore_backup(file, b.where);
  Database restored(b.settings.database_path(), false);
  const std::string key = read_file(b.where.key_file);
  EXPECT_EQ(security::decrypt_string(key, stored_secret(restored, "SELECT ssh_password FROM servers")),
            "sealed-relay-pass");
}

// Whatever lies in the backups folder is listed in order or passed over:
// counters past any integer type, a folder under a backup's name, a name
// that is not UTF-8, a time far from now.
TEST(Backups, StrayNamesInTheFolderAreData) {
  Install a;
  const std::string taken = operations::take_backup(a.where).name;
  // The four names share one timestamp, so only the counter orders them. This one is past 64 bits,
  // and the next, 2147483648, is one past a signed 32-bit integer.
  const std::string huge = "velmora-backup-20000101-000000-99999999999999999999999.tar.gz";
  const std::string big = "velmora-backup-20000101-000000-2147483648.tar.gz";
  const std::string small = "velmora-backup-20000101-000000-7.tar.gz";
  // As text "0008" sorts before "7", as a number 8 comes after 7, so this name tells the two ways
  // of comparing apart.
  const std::string padded = "velmora-backup-20000101-000000-0008.tar.gz";
  for (const std::string& name : {huge, big, small, padded}) write_file(a.where.backups / name, "x");
  fs::create_directory(a.where.backups / "velmora-backup-20000101-000001.tar.gz");
  // The dash also ends the hex escape; a hex digit directly after \xfe would be read as part of
  // it.
  write_file(a.where.backups / "velmora-backup-\xff\xfe-000000.tar.gz", "x");
  write_file(a.where.backups / "velmora-backup-19991231-235959.tar.gz", "x");
  // The oldest name gets the newest file time. The backup just taken must still be listed first,
  // so the order follows the name and not the file time.
  fs::last_write_time(a.where.backups / "velmora-backup-19991231-235959.tar.gz",
                      fs::file_time_type::clock::now() + std::chrono::years(200));

  std::vector<std::string> listed;
  for (const auto& b : operations::list_backups(a.where)) listed.push_back(b.name);
  EXPECT_EQ(listed.front(), taken);
  // The folder's name carries a time one second later than these four. Were it listed, it would
  // stand before them and shift this slice.
  const std::vector<std::string> old_ones(listed.begin() + 1, listed.begin() + 5);
  EXPECT_EQ(old_ones, (std::vector<std::string>{huge, big, padded, small})) << "counters compared as numbers";
  // With a limit of one, the backup just taken stays and the stray files with valid names are
  // pruned like real ones, the huge counter included.
  EXPECT_NO_THROW(operations::prune_backups(a.where, 1));
  EXPECT_TRUE(fs::exists(a.where.backups / taken));
  EXPECT_FALSE(fs::exists(a.where.backups / huge));
}

}  // namespace
}  // namespace velmora
