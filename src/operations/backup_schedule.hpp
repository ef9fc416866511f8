#pragma once
// Backups taken by the running panel: on request and every
// BACKUP_INTERVAL_HOURS, on a pool, with the outcome kept for the
// dashboard's alerts and the metrics.
#include <chrono>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/datetime.hpp"
#include "operations/backups.hpp"

namespace velmora::operations {

// Touched on the event loop only.
struct BackupState {
  std::optional<DateTime> last_success;
  // The last failure's reason and time, until a backup succeeds again.
  std::optional<std::string> failure;
  std::optional<DateTime> failed_at;
  // When the last backup through the API was asked for.
  std::optional<std::chrono::steady_clock::time_point> last_api_request;
};

// Takes a backup on `pool`, keeps the newest `keep`, records the outcome;
// a failure is logged at error level and thrown again.
awaitable<BackupInfo> backup_now(const Installation& where, BlockingPool& pool, int keep, BackupState& state,
                                 BackupOrigin origin = BackupOrigin::kPanel);

// A backup every `every`, the first one `every` after the start.
awaitable<void> run_backup_schedule(Installation where, BlockingPool& pool, std::chrono::hours every, int keep,
                                    BackupState& state);

}  // namespace velmora::operations
