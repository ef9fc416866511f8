// Backups of a real installation folder and their restore into another.
#include <atomic>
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
  TempDir dir;
  AppPaths paths = AppPaths::rooted_at(dir.path());
  Settings settings = load_settings(paths, {});
  Installation where = Installation::of(settings, paths);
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
    std::string out;
    for (const fs::path& f : {where.database, where.key_file, where.known_hosts, where.env_file})
      out += fs::exists(f) ? security::sha256_of_file(f) : "-";
    for (const auto& e : fs::directory_iterator(dir.path())) out += e.path().filename().string() + ";";
    for (const auto& e : fs::directory_iterator(paths.data_dir())) out += e.path().filename().string() + ";";
    return out;
  }
};

std::string stored_secret(Database& db, const char* sql) {
  return db.connection().execAndGet(sql).getString();
}

TEST(Backups, TakenUnderWritesRestoreEveryAnsweredRowAndTheSecrets) {
  Install a;
  Server s = test::seed_server(*a.db);
  s.ssh_password = security::seal(a.settings.ENCRYPTION_KEY, ClearSecret("ssh-pass-甲"));
  Socks5Proxy p = test::seed_proxy(*a.db);
  p.password = security::seal(a.settings.ENCRYPTION_KEY, ClearSecret("proxy-pass"));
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
        test::seed_customer(w, "客户-" + std::to_string(committed.load()));
        ++committed;
      } catch (const std::exception&) {
        // Busy while the copy holds the file: not answered, not counted.
      }
    }
  });
  while (committed < 200) std::this_thread::yield();
  const int answered = committed.load();
  operations::BackupInfo taken;
  try {
    taken = operations::take_backup(a.where);
  } catch (...) {
    stop = true;
    writer.join();
    throw;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(fs::status(a.where.backups / taken.name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  Install b;
  const std::string b_key = read_file(b.where.key_file);
  b.db.reset();  // the second panel is stopped
  const operations::RestoreReport report = operations::restore_backup(a.where.backups / taken.name, b.where);
  EXPECT_EQ(report.schema_version, latest_schema_version());
  EXPECT_EQ(read_file(report.replaced / ".encryption_key"), b_key) << "the replaced key is kept beside the backup";
  EXPECT_TRUE(fs::exists(report.replaced / "app.db"));

  Database restored(b.settings.database_path(), false);
  EXPECT_EQ(restored.connection().execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_GE(restored.connection().execAndGet("SELECT count(*) FROM customers").getInt(), answered);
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
    read_tar_gz(archive, [&](const std::string& name) { return std::optional(dir.path() / name); });
  }
  fs::path operator/(const char* name) const { return dir.path() / name; }
  // Packs the members present; with `reseal` the manifest's checksums are
  // made to match what they now hold.
  fs::path pack(const fs::path& folder, bool reseal) const {
    nlohmann::json manifest = nlohmann::json::parse(read_file(dir.path() / "manifest.json"));
    std::vector<ArchiveMember> members = {{"manifest.json", dir.path() / "manifest.json"}};
    for (const char* name : {"app.db", ".encryption_key", "known_hosts", ".env"}) {
      const fs::path file = dir.path() / name;
      if (!fs::exists(file)) continue;
      members.push_back({name, file});
      if (reseal)
        manifest["files"][name] = {{"size", fs::file_size(file)},
                                   {"sha256", security::to_hex(security::sha256_of_file(file))}};
    }
    write_file(dir.path() / "manifest.json", manifest.dump());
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
  const fs::path good = a.where.backups / operations::take_backup(a.where).name;
  TempDir scratch;

  struct Case {
    const char* what;
    std::function<fs::path()> make;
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
         SQLite::Database(( u / "app.db").string(), SQLite::OPEN_READWRITE).exec("DELETE FROM servers");
         return u.pack(scratch.path(), false);
       },
       "app.db 的校验和不符"},
      {"key file missing",
       [&] {
         Unpacked u(good);
         fs::remove(u / ".encryption_key");
         return u.pack(scratch.path(), false);
       },
       ".encryption_key 与清单不符"},
      {"no manifest",
       [&] {
         Unpacked u(good);
         write_tar_gz(scratch.path() / "bare.tar.gz", {{"app.db", u / "app.db"}, {".encryption_key", u / ".encryption_key"}});
         return scratch.path() / "bare.tar.gz";
       },
       "缺少或无法读取清单"},
      {"made by a newer schema",
       [&] {
         Unpacked u(good);
         SQLite::Database((u / "app.db").string(), SQLite::OPEN_READWRITE)
             .exec("PRAGMA user_version = " + std::to_string(latest_schema_version() + 1));
         return u.pack(scratch.path(), true);
       },
       "高于本程序支持的版本"},
      {"a key that does not open the secrets",
       [&] {
         Unpacked u(good);
         write_file(u / ".encryption_key", "bm90LXRoZS1rZXktb2YtdGhpcy1kYXRhYmFzZS0wMTIzNA");
         return u.pack(scratch.path(), true);
       },
       "无法解密"},
      {"a damaged database with matching checksums",
       [&] {
         Unpacked u(good);
         std::string bytes = read_file(u / "app.db");
         for (std::size_t i = 4096; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(0xA5);
         write_file(u / "app.db", bytes);
         return u.pack(scratch.path(), true);
       },
       "备份中的数据库"},
  };

  Install b;
  b.db.reset();
  const std::string before = b.fingerprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = c.make();
    try {
      operations::restore_backup(archive, b.where);
      ADD_FAILURE() << "restored";
    } catch (const RestoreRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(b.fingerprint(), before);
    for (const auto& e : fs::directory_iterator(archive.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("replaced-")) << e.path();
  }

  // A running panel holds its data folder: nothing is restored under it.
  {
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
  EXPECT_NO_THROW(operations::restore_backup(good, b.where)) << "the good one restores";
}

TEST(Backups, NamesListingAndPruning) {
  Install a;
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(operations::take_backup(a.where).name);
  write_file(a.where.backups / "notes.txt", "kept");

  std::vector<std::string> listed;
  for (const auto& b : operations::list_backups(a.where)) listed.push_back(b.name);
  EXPECT_EQ(listed, (std::vector<std::string>{taken.rbegin(), taken.rend()})) << "newest first";

  EXPECT_TRUE(operations::backup_file(a.where, taken[0]));
  for (const char* name : {"../app.db", "notes.txt", "velmora-backup-20261217-120000.tar.gz", "..", "",
                           "velmora-backup-20261217-120000.tar.gz/../../app.db"})
    EXPECT_FALSE(operations::backup_file(a.where, name)) << name;

  operations::prune_backups(a.where, 2);
  listed.clear();
  for (const auto& b : operations::list_backups(a.where)) listed.push_back(b.name);
  EXPECT_EQ(listed, (std::vector<std::string>{taken[2], taken[1]}));
  EXPECT_TRUE(fs::exists(a.where.backups / "notes.txt")) << "other files are left alone";
}

}  // namespace
}  // namespace velmora
