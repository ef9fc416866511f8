#pragma once
// Backups of an installation: the database (an online copy through SQLite's
// backup API, never the live file), the key file, the pinned host keys and
// .env, in one tar.gz with a manifest of versions and checksums; and their
// restore into a stopped installation.
//
// Everything here blocks (file and database I/O): callers on the event loop
// run it on a pool.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/datetime.hpp"
#include "core/paths.hpp"

namespace velmora::operations {

// The files of one installation that a backup holds and a restore replaces.
struct Installation {
  std::filesystem::path database;
  std::filesystem::path key_file;
  std::filesystem::path known_hosts;
  std::filesystem::path env_file;
  std::filesystem::path backups;  // where backups are kept: <data>/backups
  // BACKUP_PASSPHRASE: seals new backups, and opens sealed ones at a restore.
  std::string passphrase;

  static Installation of(const Settings& settings, const AppPaths& paths);
};

// Who asked for a backup. Those taken through the API are named so (with
// "-api"), so that they can never push out the last one of the schedule or
// the command line.
enum class BackupOrigin { kPanel, kApi };

struct BackupInfo {
  // velmora-backup-YYYYMMDD-HHMMSS[-N][-api].tar.gz, with ".enc" after it
  // when sealed with the passphrase.
  std::string name;
  std::uintmax_t size = 0;
  DateTime created_at;  // the file's time, local
  bool sealed = false;
  BackupOrigin origin = BackupOrigin::kPanel;
};

// What a backup's file name says.
struct BackupName {
  std::string taken;    // YYYYMMDD-HHMMSS
  std::string counter;  // the counter's digits without leading zeros; "1" when there is none
  BackupOrigin origin = BackupOrigin::kPanel;
  bool sealed = false;
};

// Nothing for a name that is not a backup's.
std::optional<BackupName> parse_backup_name(const std::string& name);

// What a backup's manifest says of the members the panel knows.
struct BackupManifest {
  struct File {
    std::uintmax_t size = 0;
    std::string sha256;  // hex
  };
  std::string program_version;
  std::map<std::string, File, std::less<>> files;
};

// A backup that cannot be restored; nothing was changed.
class RestoreRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a manifest's text; throws RestoreRefused.
BackupManifest parse_manifest(std::string_view text);

// Takes a backup into `where.backups`, sealed when a passphrase is set, and
// returns it. Throws std::runtime_error with a message for the operator.
BackupInfo take_backup(const Installation& where, BackupOrigin origin = BackupOrigin::kPanel);

// The backups kept, newest first.
std::vector<BackupInfo> list_backups(const Installation& where);

// The file of the backup called `name`, if there is one by that name (a
// name that is not a backup's cannot name any other file).
std::optional<std::filesystem::path> backup_file(const Installation& where, const std::string& name);

// Removes all but the newest `keep` backups, and never the newest one that
// was not taken through the API.
void prune_backups(const Installation& where, int keep);

struct RestoreReport {
  std::filesystem::path replaced;  // the folder holding the files replaced
  int schema_version = 0;          // the restored database's
  std::string program_version;     // of the program that made the backup
};

// Restores `archive` into `into`, whose panel must be stopped. A sealed
// archive is opened with `into.passphrase`. The archive is unpacked no
// larger than its manifest says and there is room for; the checksums, the
// database's integrity, version and shape (nothing but the panel's tables)
// and that the key decrypts a stored secret are checked before anything is
// replaced. A file the backup does not hold (.env, known_hosts) is kept as
// it is. The replaced files go to a folder beside `archive`. Throws
// RestoreRefused.
RestoreReport restore_backup(const std::filesystem::path& archive, const Installation& into);

}  // namespace velmora::operations
