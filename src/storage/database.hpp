#pragma once
// The SQLite file behind every request.
//
// One long-lived connection belongs to the event-loop thread: SQLite work is
// fast and local, and a warm page cache keeps hot reads cheap. Writes go
// through write(), which runs a function inside one IMMEDIATE transaction
// and commits when it returns (rolls back when it throws). The function is
// synchronous, so no transaction can stay open across a co_await of remote
// work: load, commit, do the remote work, then write the outcome.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <type_traits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace velmora {

class Database {
 public:
  // Opens (creating when missing) the database file. `echo_sql` prints every
  // statement's text on standard output.
  Database(const std::filesystem::path& file, bool echo_sql);

  SQLite::Database& connection() { return db_; }

  // Brings the file up to the latest schema version, one step per
  // transaction, and names the steps it ran on existing data. A file of a newer version is
  // refused (StartupError) before anything is written to it.
  std::vector<std::string> init_schema();

  // How long a statement waits for another process's lock on the file.
  static constexpr std::chrono::milliseconds kBusyWait{250};

  template <class F>
  decltype(auto) write(F&& fn) {
    if (in_write_) return fn();  // already inside the caller's transaction
    SQLite::Transaction tx = begin_immediate();
    in_write_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{in_write_};
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      tx.commit();
      ++commits_;
    } else {
      decltype(auto) result = fn();
      tx.commit();
      ++commits_;
      return result;
    }
  }

  bool in_write() const { return in_write_; }

  // Changes whenever anything was committed to the file: at once for this
  // connection's commits, within kExternalCheck for other processes' (asking
  // SQLite costs file-lock system calls, too many for every cache lookup).
  // Answers computed from the data stay valid while it holds.
  struct Generation {
    std::uint64_t own = 0;
    std::int64_t others = 0;
    bool operator==(const Generation&) const = default;
  };
  Generation generation();

 private:
  // Throws Busy when another process holds the file past kBusyWait.
  SQLite::Transaction begin_immediate();

  SQLite::Database db_;
  bool in_write_ = false;
  std::uint64_t commits_ = 0;
  std::unique_ptr<SQLite::Statement> data_version_;
  std::int64_t others_ = -1;
  std::chrono::steady_clock::time_point others_checked_{};
  static constexpr std::chrono::milliseconds kExternalCheck{200};
};

}  // namespace velmora
