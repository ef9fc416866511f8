#include "operations/backups.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <tuple>
#include <utility>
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
#include "security/sealed_file.hpp"
#include "security/secrets.hpp"
#include "storage/database.hpp"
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
// What a restore unpacks at most: the manifest, and all members together.
constexpr std::uintmax_t kManifestLimit = 64 * 1024;
constexpr std::uintmax_t kRestoreLimit = std::uintmax_t{16} << 30;
// Room left free on the data folder's file system once a restore unpacked.
constexpr std::uintmax_t kSpaceMargin = std::uintmax_t{64} << 20;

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

// Groups: the time taken, the counter, "-api", ".enc".
const std::regex& backup_name_pattern() {
  static const std::regex pattern(R"(velmora-backup-(\d{8}-\d{6})(?:-(\d+))?(-api)?\.tar\.gz(\.enc)?)");
  return pattern;
}

constexpr std::string_view kSealedSuffix = ".enc";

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

// The file of a new backup taken at `stamp`: its counter is above that of
// every backup of that second, whatever its origin or seal (a deleted one's
// is not given again), so that the names order them as they were taken.
fs::path new_backup_file(const fs::path& folder, const std::string& stamp, BackupOrigin origin, bool sealed) {
  std::uint64_t last = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto name = parse_backup_name(entry.path().filename().string());
    if (!name || name->taken != stamp) continue;
    std::uint64_t counter = 0;
    const char* end = name->counter.data() + name->counter.size();
    if (std::from_chars(name->counter.data(), end, counter).ptr == end) last = std::max(last, counter);
  }
  for (std::uint64_t n = last + 1;; ++n) {
    const fs::path file = folder / ("velmora-backup-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") +
                                    (origin == BackupOrigin::kApi ? "-api" : "") + ".tar.gz" +
                                    std::string(sealed ? kSealedSuffix : ""));
    if (!fs::exists(file)) return file;
  }
}

const Member* member_named(std::string_view name) {
  for (const Member& m : kMembers)
    if (name == m.name) return &m;
  return nullptr;
}

// The manifest unpacked into `staged`; throws RestoreRefused.
BackupManifest read_manifest(const fs::path& staged) {
  std::error_code ec;
  if (!fs::is_regular_file(staged / kManifest, ec))
    throw RestoreRefused("备份文件无效: 缺少或无法读取清单 manifest.json");
  return parse_manifest(file_text(staged / kManifest));
}

// Refuses a backup that would not fit before anything of it is unpacked.
void check_room(const BackupManifest& manifest, const fs::path& data) {
  std::uintmax_t total = 0;
  for (const auto& [name, file] : manifest.files) {
    if (file.size > kRestoreLimit - total) throw RestoreRefused("备份文件无效: 清单所列文件过大");
    total += file.size;
  }
  std::error_code ec;
  const fs::space_info space = fs::space(data, ec);
  if (!ec && space.available < total + kSpaceMargin)
    throw RestoreRefused(fmt::format("磁盘空间不足: 恢复需要 {} MB，可用 {} MB", (total + kSpaceMargin) >> 20,
                                     space.available >> 20));
}

// The tables a database of this program may hold: those the newest schema
// makes (a file of an older version holds fewer), and SQLite's own.
std::set<std::string> known_tables(const fs::path& scratch) {
  std::set<std::string> known;
  create_private_directory(scratch);
  Database shape(scratch / "shape.db", false);
  shape.init_schema();
  SQLite::Statement tables(shape.connection(), "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (tables.executeStep()) known.insert(tables.getColumn(0).getString());
  return known;
}

// Nothing in the database but the panel's tables and indexes: a trigger or a
// view would run the backup's own SQL inside the restored panel.
void check_database_shape(SQLite::Database& db, const std::set<std::string>& known) {
  SQLite::Statement objects(db, "SELECT type, name FROM sqlite_master WHERE type <> 'index'");
  while (objects.executeStep()) {
    const std::string type = objects.getColumn(0).getString();
    const std::string name = objects.getColumn(1).getString();
    if (type == "table" && (known.count(name) || name.starts_with("sqlite_"))) continue;
    const std::string what = type == "trigger" ? "触发器" : type == "view" ? "视图" : "未知的表";
    throw RestoreRefused("备份中的数据库含有本程序不使用的" + what + " " + name + "，已拒绝恢复");
  }
}

// The checks of a staged backup against its manifest; throws RestoreRefused.
RestoreReport check_staged(const fs::path& staged, const BackupManifest& manifest) {
  for (const Member& m : kMembers) {
    const auto listed = manifest.files.find(m.name);
    if (m.required && listed == manifest.files.end()) throw RestoreRefused(std::string("备份文件无效: 缺少 ") + m.name);
    const fs::path file = staged / m.name;
    if ((listed != manifest.files.end()) != fs::exists(file))
      throw RestoreRefused(std::string("备份文件校验失败: ") + m.name + " 与清单不符");
    if (listed == manifest.files.end()) continue;
    if (listed->second.size != fs::file_size(file) ||
        listed->second.sha256 != security::to_hex(security::sha256_of_file(file)))
      throw RestoreRefused(std::string("备份文件校验失败: ") + m.name + " 的校验和不符");
  }

  RestoreReport report;
  report.program_version = manifest.program_version;
  try {
    SQLite::Database db((staged / kDatabase).string(), SQLite::OPEN_READONLY);
    report.schema_version = schema_version(db);
    if (report.schema_version > latest_schema_version())
      throw RestoreRefused(fmt::format("备份的数据库版本 {} 高于本程序支持的版本 {}，请用更新的程序恢复",
                                       report.schema_version, latest_schema_version()));
    const std::string integrity = db.execAndGet("PRAGMA integrity_check").getString();
    if (integrity != "ok") throw RestoreRefused("备份中的数据库未通过完整性检查: " + integrity);
    check_database_shape(db, known_tables(staged / ".shape"));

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
          paths.data_dir() / "backups", settings.BACKUP_PASSPHRASE};
}

std::optional<BackupName> parse_backup_name(const std::string& name) {
  std::smatch parts;
  if (!std::regex_match(name, parts, backup_name_pattern())) return std::nullopt;
  BackupName out;
  out.taken = parts[1].str();
  out.counter = parts[2].matched ? parts[2].str() : "1";
  out.counter.erase(0, std::min(out.counter.find_first_not_of('0'), out.counter.size() - 1));
  out.origin = parts[3].matched ? BackupOrigin::kApi : BackupOrigin::kPanel;
  out.sealed = parts[4].matched;
  return out;
}

BackupManifest parse_manifest(std::string_view text) {
  BackupManifest out;
  try {
    const nlohmann::json manifest = nlohmann::json::parse(text);
    if (!manifest.is_object() || manifest.value("format", 0) != kManifestFormat || !manifest.contains("files") ||
        !manifest["files"].is_object())
      throw std::runtime_error("format");
    if (auto version = manifest.find("version"); version != manifest.end() && version->is_string())
      out.program_version = version->get<std::string>();
    for (const auto& [name, entry] : manifest["files"].items()) {
      if (!member_named(name)) continue;
      if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_unsigned() ||
          !entry.contains("sha256") || !entry["sha256"].is_string())
        throw RestoreRefused("备份文件校验失败: " + name + " 与清单不符");
      out.files[name] = {entry["size"].get<std::uintmax_t>(), entry["sha256"].get<std::string>()};
    }
  } catch (const RestoreRefused&) {
    throw;
  } catch (const std::exception&) {
    throw RestoreRefused("备份文件无效: 缺少或无法读取清单 manifest.json");
  }
  return out;
}

BackupInfo take_backup(const Installation& where, BackupOrigin origin) {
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
  fs::path partial = work.path() / "backup.tar.gz";
  write_tar_gz(partial, members);
  const bool sealed = !where.passphrase.empty();
  if (sealed) {
    const fs::path plain = partial;
    partial += kSealedSuffix;
    security::seal_file(plain, partial, where.passphrase);
  }
  const fs::path target = new_backup_file(where.backups, stamp(now), origin, sealed);
  fs::rename(partial, target);
  return {target.filename().string(), fs::file_size(target), now, sealed, origin};
}

std::vector<BackupInfo> list_backups(const Installation& where) {
  // Names carry the time they were taken, to the second, then a counter of
  // any length: compared as numbers by their digits, never converted. Each
  // name is read once, with its order beside it.
  using Order = std::tuple<std::string, std::size_t, std::string>;
  std::vector<std::pair<Order, BackupInfo>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(where.backups, ec)) {
    // Whatever else lies in the folder (any name, any time) is passed over.
    try {
      const std::string name = entry.path().filename().string();
      auto parsed = parse_backup_name(name);
      if (!entry.is_regular_file(ec) || !parsed) continue;
      const auto written = std::chrono::file_clock::to_sys(entry.last_write_time(ec));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count();
      BackupInfo info{name, entry.file_size(ec), DateTime::from_unix_local(seconds), parsed->sealed, parsed->origin};
      const std::size_t digits = parsed->counter.size();
      found.emplace_back(Order(std::move(parsed->taken), digits, std::move(parsed->counter)), std::move(info));
    } catch (const std::exception&) {
      continue;
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  std::vector<BackupInfo> out;
  out.reserve(found.size());
  for (auto& [order, info] : found) out.push_back(std::move(info));
  return out;
}

std::optional<fs::path> backup_file(const Installation& where, const std::string& name) {
  if (!parse_backup_name(name)) return std::nullopt;
  std::error_code ec;
  const fs::path file = where.backups / name;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

void prune_backups(const Installation& where, int keep) {
  const std::vector<BackupInfo> kept = list_backups(where);
  const auto last_not_by_api = std::find_if(kept.begin(), kept.end(),
                                            [](const BackupInfo& b) { return b.origin != BackupOrigin::kApi; });
  for (auto it = kept.begin() + std::min<std::size_t>(kept.size(), static_cast<std::size_t>(std::max(keep, 1)));
       it != kept.end(); ++it)
    if (it != last_not_by_api) fs::remove(where.backups / it->name);
}

RestoreReport restore_backup(const fs::path& archive, const Installation& into) {
  const fs::path data = into.database.parent_path();
  if (!fs::is_regular_file(archive)) throw RestoreRefused("找不到备份文件: " + archive.string());
  create_private_directory(data);
  const auto lock = platform::DirectoryLock::try_acquire(data, true);
  if (!lock) throw RestoreRefused("面板正在运行，请先停止面板（systemctl stop velmora）再恢复");

  // Unpacked into a scratch folder, each member no larger than the manifest
  // (which comes first) says, and all of them within the room there is.
  ScratchFolder staged(data, ".restore-");
  fs::path tar_gz = archive;
  if (security::is_sealed_file(archive)) {
    if (into.passphrase.empty()) throw RestoreRefused("备份已用口令加密，请提供口令（BACKUP_PASSPHRASE）");
    BackupManifest whole;
    whole.files["archive"] = {fs::file_size(archive), {}};
    check_room(whole, data);
    tar_gz = staged.path() / "opened.tar.gz";
    try {
      security::open_sealed_file(archive, tar_gz, into.passphrase);
    } catch (const security::SealError& e) {
      throw RestoreRefused(std::string("无法解密备份: ") + e.what());
    }
  }
  std::optional<BackupManifest> manifest;
  std::set<std::string> seen;
  try {
    read_tar_gz(tar_gz, [&](const std::string& name) -> std::optional<ArchiveTarget> {
      const bool first = seen.empty();
      if (!seen.insert(name).second) throw RestoreRefused("备份文件无效: " + name + " 出现了不止一次");
      if (name == kManifest) {
        if (!first) throw RestoreRefused("备份文件无效: 清单 manifest.json 不在最前");
        return ArchiveTarget{staged.path() / name, kManifestLimit};
      }
      if (!member_named(name)) return std::nullopt;
      if (!manifest) {
        manifest = read_manifest(staged.path());
        check_room(*manifest, data);
      }
      const auto listed = manifest->files.find(name);
      if (listed == manifest->files.end()) throw RestoreRefused("备份文件校验失败: " + name + " 与清单不符");
      return ArchiveTarget{staged.path() / name, listed->second.size};
    });
  } catch (const ArchiveMemberTooLarge& e) {
    if (e.member() == kManifest) throw RestoreRefused("备份文件无效: 清单 manifest.json 过大");
    throw RestoreRefused("备份文件校验失败: " + e.member() + " 与清单不符");
  } catch (const ArchiveError& e) {
    throw RestoreRefused(std::string("备份文件已损坏或不完整: ") + e.what());
  }
  // An archive with no member but the manifest has not had it read yet.
  if (!manifest) manifest = read_manifest(staged.path());
  RestoreReport report = check_staged(staged.path(), *manifest);

  // The files replaced go aside, beside the archive; on any failure the ones
  // already moved are put back.
  report.replaced = unused_name(archive.parent_path(), "replaced-" + stamp(DateTime::now()), "");
  create_private_directory(report.replaced);
  std::vector<std::pair<fs::path, fs::path>> moved;  // (aside, original)
  try {
    // A file the backup does not hold (an optional one) stays as it is: a
    // backup without .env keeps the installation's settings and password.
    std::vector<fs::path> current;
    for (const Member& m : kMembers)
      if (fs::exists(staged.path() / m.name)) current.push_back(into.*m.file);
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
