/*
 * Runs backups on a blocking pool and records their outcome once control is back in the coroutine.
 * The scheduled loop and direct callers share one routine, so both update the same state, metrics
 * and log.
 */
#include "operations/backup_schedule.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/logging/manager.hpp"
#include "core/panel_metrics.hpp"

namespace velmora::operations {

namespace {

logging::Logger& backup_log() { return logging::get_logger("backup"); }

}  // namespace

awaitable<BackupInfo> backup_now(const Installation& where, BlockingPool& pool, int keep, BackupState& state,
                                 BackupOrigin origin) {
  // Captures copies and leaves state out, so the pool thread never touches what belongs to the
  // event loop.
  auto work = [where, keep, origin] {
    // One at a time: two backups in the same second would want one name.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    BackupInfo taken = take_backup(where, origin);
    // Pruning stays under the lock, so no other backup changes the folder between its listing and
    // its deletions.
    prune_backups(where, keep);
    return taken;
  };
  std::optional<BackupInfo> taken;
  std::string failure;
  try {
    taken = co_await offload(pool, work);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!taken) {
    // last_success is left alone, so the age of the newest good backup stays known.
    state.failure = failure;
    state.failed_at = DateTime::now();
    metrics::backup_failures().inc();
    backup_log().error("备份失败: " + failure);
    throw std::runtime_error("备份失败: " + failure);
  }
  state.last_success = taken->created_at;
  state.failure.reset();
  state.failed_at.reset();
  metrics::backup_last_success().set(taken->created_at.to_unix_local());
  backup_log().info("已备份: " + taken->name + " (" + std::to_string(taken->size) + " 字节)");
  co_return *taken;
}

// The installation is taken by value to live in the coroutine frame; pool and state must outlive
// the loop.
awaitable<void> run_backup_schedule(Installation where, BlockingPool& pool, std::chrono::hours every, int keep,
                                    BackupState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Counted from the end of the previous run: with 24 hours and a ten-minute backup, starts lie
    // 24 h 10 min apart.
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    try {
      co_await backup_now(where, pool, keep, state);
    } catch (const std::exception&) {
      // Logged and recorded; the next one is tried at its time.
    }
  }
}

}  // namespace velmora::operations
