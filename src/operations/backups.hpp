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
#include <optional>
#include <stdexcept>
#include <string>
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

  static Installation of(const Settings& settings, const AppPaths& paths);
};

struct BackupInfo {
  std::string name;  // velmora-backup-YYYYMMDD-HHMMSS[-N].tar.gz
  std::uintmax_t size = 0;
  DateTime created_at;  // the file's time, local
};

// Takes a backup into `where.backups` and returns it. Throws
// std::runtime_error with a message for the operator.
BackupInfo take_backup(const Installation& where);

// The backups kept, newest first.
std::vector<BackupInfo> list_backups(const Installation& where);

// The file of the backup called `name`, if there is one by that name (a
// name that is not a backup's cannot name any other file).
std::optional<std::filesystem::path> backup_file(const Installation& where, const std::string& name);

// Removes all but the newest `keep` backups.
void prune_backups(const Installation& where, int keep);

// A backup that cannot be restored; nothing was changed.
class RestoreRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RestoreReport {
  std::filesystem::path replaced;  // the folder holding the files replaced
  int schema_version = 0;          // the restored database's
  std::string program_version;     // of the program that made the backup
};

// Restores `archive` into `into`, whose panel must be stopped. Checks the
// checksums, the database's integrity and version, and that the key
// decrypts a stored secret before anything is replaced; the replaced files
// go to a folder beside `archive`. Throws RestoreRefused.
RestoreReport restore_backup(const std::filesystem::path& archive, const Installation& into);

}  // namespace velmora::operations
