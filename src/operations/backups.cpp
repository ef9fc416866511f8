#include "operations/backups.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "config/dotenv.hpp"
#include "core/platform.hpp"
#include "core/private_files.hpp"
#include "core/version.hpp"
#include "security/digest.hpp"
#include "security/identifiers.hpp"
#include "security/secrets.hpp"
#include "storage/migrations.hpp"
#include "storage/tar_archive.hpp"

namespace velmora::operations {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kDatabase = "app.db";
constexpr const char* kKeyFile = ".encryption_key";
constexpr const char* kKnownHosts = "known_hosts";
constexpr const char* kEnvFile = ".env";
constexpr int kManifestFormat = 1;

// The members of a backup besides the manifest, and where each lives.
struct Member {
  const char* name;
  fs::path Installation::*file;
  bool required;
};
constexpr Member kMembers[] = {
    {kDatabase, &Installation::database, true},
    {kKeyFile, &Installation::key_file, true},
    {kKnownHosts, &Installation::known_hosts, false},
    {kEnvFile, &Installation::env_file, false},
};

const std::regex& backup_name_pattern() {
  static const std::regex pattern(R"(velmora-backup-\d{8}-\d{6}(-\d+)?\.tar\.gz)");
  return pattern;
}

std::string stamp(const DateTime& t) {
  const DateTimeFields f = t.fields();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// A private folder of work files, removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const fs::path& parent, const std::string& prefix)
      : path_(parent / (prefix + security::generate_short_id())) {
    create_private_directory(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An online copy of the database: SQLite's backup API reads one consistent
// state while the panel goes on writing (each of its commits waits at most
// the moment the copy takes).
void copy_database(const fs::path& from, const fs::path& to) {
  SQLite::Database source(from.string(), SQLite::OPEN_READONLY);
  source.setBusyTimeout(5000);
  platform::create_private_file(to);
  SQLite::Database target(to.string(), SQLite::OPEN_READWRITE);
  SQLite::Backup backup(target, source);
  for (int attempt = 0;; ++attempt) {
    const int rc = backup.executeStep(-1);
    if (rc == SQLITE_DONE) return;
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= 100)
      throw std::runtime_error("数据库备份失败: " + std::string(sqlite3_errstr(rc)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int version_of(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  return schema_version(db);
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Setting names are read without regard to case.
bool is_encryption_key_setting(std::string_view name) {
  constexpr std::string_view kName = "ENCRYPTION_KEY";
  return std::equal(name.begin(), name.end(), kName.begin(), kName.end(),
                    [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// Renames, or copies and removes across file systems.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

// A name for a new file in `folder`: `base` + `suffix`, or with "-2", "-3"...
fs::path unused_name(const fs::path& folder, const std::string& base, const std::string& suffix) {
  for (int n = 1;; ++n) {
    fs::path candidate = folder / (base + (n > 1 ? "-" + std::to_string(n) : "") + suffix);
    if (!fs::exists(candidate)) return candidate;
  }
}

// The checks of a staged backup; throws RestoreRefused.
RestoreReport check_staged(const fs::path& staged) {
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(file_text(staged / kManifest));
    if (!manifest.is_object() || manifest.value("format", 0) != kManifestFormat || !manifest["files"].is_object())
      throw std::runtime_error("format");
  } catch (const std::exception&) {
    throw RestoreRefused("备份文件无效: 缺少或无法读取清单 manifest.json");
  }
  for (const Member& m : kMembers) {
    const bool listed = manifest["files"].contains(m.name);
    if (m.required && !listed) throw RestoreRefused(std::string("备份文件无效: 缺少 ") + m.name);
    if (listed != fs::exists(staged / m.name))
      throw RestoreRefused(std::string("备份文件校验失败: ") + m.name + " 与清单不符");
    if (!listed) continue;
    const nlohmann::json& entry = manifest["files"][m.name];
    const fs::path file = staged / m.name;
    if (!entry.is_object() || entry.value("size", std::uintmax_t{0}) != fs::file_size(file) ||
        entry.value("sha256", std::string()) != security::to_hex(security::sha256_of_file(file)))
      throw RestoreRefused(std::string("备份文件校验失败: ") + m.name + " 的校验和不符");
  }

  RestoreReport report;
  report.program_version = manifest.value("version", std::string());
  try {
    SQLite::Database db((staged / kDatabase).string(), SQLite::OPEN_READONLY);
    report.schema_version = schema_version(db);
    if (report.schema_version > latest_schema_version())
      throw RestoreRefused(fmt::format("备份的数据库版本 {} 高于本程序支持的版本 {}，请用更新的程序恢复",
                                       report.schema_version, latest_schema_version()));
    const std::string integrity = db.execAndGet("PRAGMA integrity_check").getString();
    if (integrity != "ok") throw RestoreRefused("备份中的数据库未通过完整性检查: " + integrity);

    // The key the restored panel will use: ENCRYPTION_KEY of the restored
    // .env when it sets one, else the key file.
    std::string key = key_text_of(staged / kKeyFile);
    if (fs::exists(staged / kEnvFile))
      for (const auto& [name, value] : parse_dotenv(file_text(staged / kEnvFile)))
        if (is_encryption_key_setting(name) && !value.empty()) key = value;
    // Older versions stored some secrets in the clear: only Fernet tokens
    // (version byte 0x80, "gAAAAA" in base64) are tried. One that decrypts
    // shows the key belongs to the data.
    SQLite::Statement secrets(db,
                              "SELECT ssh_password FROM servers WHERE ssh_password LIKE 'gAAAAA%' "
                              "UNION ALL SELECT password FROM socks5_proxies WHERE password LIKE 'gAAAAA%' LIMIT 20");
    bool sealed = false, opened = false;
    while (!opened && secrets.executeStep()) {
      sealed = true;
      opened = !security::decrypt_string(key, secrets.getColumn(0).getString()).empty();
    }
    if (sealed && !opened)
      throw RestoreRefused("备份中的密钥无法解密其中保存的密码，备份不完整或密钥不属于该数据库");
  } catch (const SQLite::Exception& e) {
    throw RestoreRefused(std::string("备份中的数据库无法读取: ") + e.what());
  }
  return report;
}

}  // namespace

Installation Installation::of(const Settings& settings, const AppPaths& paths) {
  return {settings.database_path(), paths.key_file(), paths.data_dir() / "known_hosts", paths.env_file(),
          paths.data_dir() / "backups"};
}

BackupInfo take_backup(const Installation& where) {
  create_private_directory(where.backups);
  const DateTime now = DateTime::now();
  ScratchFolder work(where.backups, ".staging-");
  std::vector<ArchiveMember> members = {{kManifest, work.path() / kManifest}};
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const Member& m : kMembers) {
    const fs::path source = where.*m.file;
    const fs::path copy = work.path() / m.name;
    if (m.name == std::string_view(kDatabase)) {
      copy_database(source, copy);
    } else if (fs::exists(source)) {
      platform::create_private_file(copy);
      fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    } else if (m.required) {
      throw std::runtime_error("备份失败: 找不到 " + source.string());
    } else {
      continue;
    }
    files[m.name] = {{"size", fs::file_size(copy)}, {"sha256", security::to_hex(security::sha256_of_file(copy))}};
    members.push_back({m.name, copy});
  }
  const nlohmann::ordered_json manifest = {{"format", kManifestFormat},
                                           {"program", "velmora"},
                                           {"version", kProgramVersion},
                                           {"schema_version", version_of(work.path() / kDatabase)},
                                           {"created_at", now.to_iso()},
                                           {"files", files}};
  platform::write_private_file(work.path() / kManifest, manifest.dump(2) + "\n");

  // Written aside and renamed: a listing never shows half an archive.
  const fs::path partial = work.path() / "backup.tar.gz";
  write_tar_gz(partial, members);
  const fs::path target = unused_name(where.backups, "velmora-backup-" + stamp(now), ".tar.gz");
  fs::rename(partial, target);
  return {target.filename().string(), fs::file_size(target), now};
}

std::vector<BackupInfo> list_backups(const Installation& where) {
  std::vector<BackupInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(where.backups, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !std::regex_match(name, backup_name_pattern())) continue;
    const auto written = std::chrono::file_clock::to_sys(entry.last_write_time(ec));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count();
    out.push_back({name, entry.file_size(ec), DateTime::from_unix_local(seconds)});
  }
  // Names carry the time they were taken, to the second, then a counter.
  const auto order = [](const BackupInfo& b) {
    const std::size_t dash = b.name.find('-', std::string_view("velmora-backup-YYYYMMDD-").size());
    const int counter = dash == std::string::npos ? 1 : std::stoi(b.name.substr(dash + 1));
    return std::pair(b.name.substr(0, std::string_view("velmora-backup-YYYYMMDD-HHMMSS").size()), counter);
  };
  std::sort(out.begin(), out.end(), [&](const BackupInfo& a, const BackupInfo& b) { return order(b) < order(a); });
  return out;
}

std::optional<fs::path> backup_file(const Installation& where, const std::string& name) {
  if (!std::regex_match(name, backup_name_pattern())) return std::nullopt;
  std::error_code ec;
  const fs::path file = where.backups / name;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

void prune_backups(const Installation& where, int keep) {
  const std::vector<BackupInfo> kept = list_backups(where);
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 1)); i < kept.size(); ++i)
    fs::remove(where.backups / kept[i].name);
}

RestoreReport restore_backup(const fs::path& archive, const Installation& into) {
  const fs::path data = into.database.parent_path();
  if (!fs::is_regular_file(archive)) throw RestoreRefused("找不到备份文件: " + archive.string());
  create_private_directory(data);
  const auto lock = platform::DirectoryLock::try_acquire(data, true);
  if (!lock) throw RestoreRefused("面板正在运行，请先停止面板（systemctl stop velmora）再恢复");

  ScratchFolder staged(data, ".restore-");
  try {
    read_tar_gz(archive, [&](const std::string& name) -> std::optional<fs::path> {
      if (name == kManifest) return staged.path() / name;
      for (const Member& m : kMembers)
        if (name == m.name) return staged.path() / name;
      return std::nullopt;
    });
  } catch (const ArchiveError& e) {
    throw RestoreRefused(std::string("备份文件已损坏或不完整: ") + e.what());
  }
  RestoreReport report = check_staged(staged.path());

  // The files replaced go aside, beside the archive; on any failure the ones
  // already moved are put back.
  report.replaced = unused_name(archive.parent_path(), "replaced-" + stamp(DateTime::now()), "");
  create_private_directory(report.replaced);
  std::vector<std::pair<fs::path, fs::path>> moved;  // (aside, original)
  try {
    std::vector<fs::path> current;
    for (const Member& m : kMembers) current.push_back(into.*m.file);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) current.push_back(into.database.string() + suffix);
    for (const fs::path& file : current) {
      if (!fs::exists(file)) continue;
      const fs::path aside = report.replaced / file.filename();
      move_file(file, aside);
      moved.emplace_back(aside, file);
    }
    for (const Member& m : kMembers) {
      const fs::path from = staged.path() / m.name;
      if (!fs::exists(from)) continue;
      move_file(from, into.*m.file);
      platform::take_owner_of(into.*m.file, data);
    }
  } catch (const std::exception& e) {
    for (const auto& [aside, original] : moved) {
      std::error_code ec;
      fs::remove(original, ec);
      fs::rename(aside, original, ec);
    }
    throw RestoreRefused(std::string("恢复失败，原有数据已放回: ") + e.what());
  }
  return report;
}

}  // namespace velmora::operations
