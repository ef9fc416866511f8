#pragma once
// What every router of the running application shares. Declared in the
// order things are built; members are destroyed in reverse, so the pools
// wait for their running work before the storage it may answer into goes.
#include <memory>
#include <ostream>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/paths.hpp"
#include "operations/backup_schedule.hpp"
#include "operations/relay_access.hpp"
#include "security/login_throttle.hpp"
#include "security/password_memo.hpp"
#include "storage/account_security.hpp"
#include "storage/database.hpp"
#include "tasks/task_list.hpp"

namespace velmora {

struct AppContext {
  AppPaths paths;
  Settings settings;
  std::unique_ptr<Database> db;
  asio::io_context& loop;  // serves requests and does the SQLite work
  std::ostream& console;   // start-up and progress lines (deployment, traffic)
  // Blocking remote I/O: SSH, SOCKS5 tests, HTTP through proxies.
  std::unique_ptr<BlockingPool> remote_io;
  // Local blocking work: password hashing, log files.
  std::unique_ptr<BlockingPool> cpu;
  std::unique_ptr<RelayAccess> relay;
  // Long operations as the operator follows them.
  std::unique_ptr<tasks::TaskList> tasks;
  operations::BackupState backups;  // the last backups' outcome
  // What stands before the operator's password (api/sign_in.hpp).
  struct SignInGuard {
    // Failed sign-ins per network: wrong passwords and wrong second factors,
    // at login and wherever the password is asked for again.
    security::LoginThrottle throttle;
    security::PasswordMemo memo;
    // Password checks (bcrypt) under way; used on the event loop only.
    std::size_t checks_running = 0;
  };
  std::unique_ptr<SignInGuard> sign_in;
  // The generation every accepted token must carry.
  db::SessionGenerationCache sessions;
};

}  // namespace velmora
