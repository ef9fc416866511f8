/*
 * Assembles the panel and brings it into service in two stages. create_app loads the settings,
 * takes the lock on the data directory, builds the shared context with its database, pools and
 * task list, and mounts the routes on a server that is not yet listening. App::start then upgrades
 * the schema, settles work that an earlier run left unfinished, opens the port and spawns the
 * periodic jobs on the same loop. Those jobs refer to objects owned by the context, so the App has
 * to outlive their work on the loop.
 */
#include "app/app.hpp"

#include <filesystem>
#include <vector>

#include "api/routers.hpp"
#include "app/frontend.hpp"
#include "core/errors.hpp"
#include "core/logging/manager.hpp"
#include "core/panel_metrics.hpp"
#include "core/platform.hpp"
#include "core/private_files.hpp"
#include "operations/certificates.hpp"
#include "operations/node_control.hpp"
#include "operations/traffic_control.hpp"

namespace velmora {

namespace {

// Files that an older version (or a copy) left readable by others are made
// the owner's alone, each with a line in the log.
void keep_files_private(const Settings& settings, const AppPaths& paths, const std::filesystem::path& log_dir) {
  namespace fs = std::filesystem;
  const fs::path db = settings.database_path();
  std::vector<fs::path> files = {paths.data_dir(), db, paths.env_file(), paths.key_file()};
  // SQLite keeps its journal, write-ahead log and shared memory beside the database under the same
  // name plus a suffix. The first two can hold the database's content, so they need the same
  // protection.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) files.push_back(fs::path(db.string() + suffix));
  // With an error code, a log folder that cannot be opened gives an empty listing instead of an
  // exception.
  std::error_code ec;
  // The panel's own log files and their backups only: the folder may be shared.
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Matching by prefix also takes in backups with something added to the name, such as
    // app.log.1.
    for (const char* own : {"app.log", "app.json.log", "error.log", "audit.log"})
      if (name.starts_with(own) && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  auto& log = logging::get_logger("security");
  for (const fs::path& file : files) {
    // The try is inside the loop: a file whose permissions cannot be changed is logged, and the
    // rest are still handled.
    try {
      if (auto change = restrict_to_owner(file)) log.warning("已收紧文件权限: " + file.string() + " (" + *change + ")");
    } catch (const fs::filesystem_error& e) {
      log.error("无法收紧文件权限: " + file.string() + " (" + e.code().message() + ")");
    }
  }
}

}  // namespace

App::~App() = default;

std::unique_ptr<App> create_app(const AppPaths& paths, const Environment& env, asio::io_context& loop,
                                std::ostream& console) {
  std::unique_ptr<App> app(new App());
  Settings settings = load_settings(paths, env);
  // Taken before the database is opened, so the panel does not open files that a restore is
  // replacing. The App keeps the lock as a member; failing to get it stops the start.
  app->data_lock_ = platform::DirectoryLock::try_acquire(paths.data_dir(), false);
  if (!app->data_lock_) throw StartupError("正在从备份恢复数据，请在恢复完成后再启动");
  // The database is made before the next statement moves the settings away.
  auto db = std::make_unique<Database>(settings.database_path(), settings.DEBUG);
  // The pools, relay access and task list start out null and are filled in below, because they are
  // built from the settings and database now held by the context.
  app->ctx_ = std::make_unique<AppContext>(AppContext{paths, std::move(settings), std::move(db), loop, console, nullptr, nullptr, nullptr, nullptr, {},
                                                         std::make_unique<AppContext::SignInGuard>(), {}});
  AppContext& ctx = *app->ctx_;
  ctx.remote_io = std::make_unique<BlockingPool>("remote-io", static_cast<std::size_t>(ctx.settings.REMOTE_IO_THREADS));
  ctx.cpu = std::make_unique<BlockingPool>("cpu", static_cast<std::size_t>(ctx.settings.WORKER_THREADS));
  // Needs the remote-io pool, which therefore has to be created first.
  ctx.relay = std::make_unique<RelayAccess>(ctx.settings, paths.data_dir() / "known_hosts", *ctx.remote_io);
  ctx.tasks = std::make_unique<tasks::TaskList>(loop, *ctx.db, console);
  app->console_ = &console;
  // Before the routers and the server: the log files exist before the first
  // request. Only the first application of the process chooses the directory.
  const std::filesystem::path log_dir = logging::log_dir_for(env, paths);
  logging::init_logging(log_dir);
  // Runs after logging is set up, so its lines reach the log and the log files just created are
  // checked too.
  keep_files_private(ctx.settings, paths, log_dir);

  api::mount_api(app->router_, *app->ctx_);

  if (auto static_dir = paths.static_dir()) {
    console << "[*] 找到静态文件目录: " << static_dir->string() << std::endl;
    mount_frontend(app->router_, *static_dir, console);
  } else {
    console << "[!] 警告: 未找到静态文件目录" << std::endl;
  }
  http::ServerOptions options;
  options.max_connections = ctx.settings.connection_cap(platform::open_file_limit());
  // Megabytes to bytes; the cast comes first so that the product is computed as size_t. A setting
  // of 8 gives 8388608.
  options.body_buffer = static_cast<std::size_t>(ctx.settings.MAX_BODY_BUFFER_MB) * 1024 * 1024;
  options.trusted_proxies = AddressRanges::parse(ctx.settings.TRUSTED_PROXIES);
  app->server_ = std::make_unique<http::Server>(loop, app->router_, std::move(options));
  return app;
}

// The order matters: the schema is brought up to date before the tables are used, and interrupted
// work is marked as failed before the port opens. Otherwise a deployment begun by a new request
// could be taken for one left by the earlier run.
void App::start(const std::string& address, unsigned short port) {
  for (const std::string& step : ctx_->db->init_schema()) *console_ << "[*] 数据库升级 " << step << std::endl;
  *console_ << "[*] 数据库初始化完成" << std::endl;
  ctx_->tasks->load();
  // A panel stopped mid-deployment never learnt the outcome.
  const std::vector<std::int64_t> interrupted = operations::fail_interrupted_deployments(*ctx_->db);
  if (!interrupted.empty()) {
    std::string ids;
    // Ids 3 and 7 become "#3, #7".
    for (std::int64_t id : interrupted) ids += (ids.empty() ? "#" : ", #") + std::to_string(id);
    logging::get_logger("deploy").warning("部署被中断的节点已标记为错误: " + ids);
  }
  const std::vector<std::string> unfinished = operations::fail_interrupted_certificates(*ctx_->db);
  if (!unfinished.empty()) {
    std::string names;
    for (const std::string& name : unfinished) names += (names.empty() ? "" : ", ") + name;
    logging::get_logger("certificate_service").warning("证书申请被中断的域名已标记为错误: " + names);
  }
  server_->listen(address, port);
  server_->start();
  // Zero or less turns the scheduled traffic check off.
  if (ctx_->settings.TRAFFIC_CHECK_INTERVAL > 0) {
    asio::co_spawn(ctx_->loop,
                   operations::run_traffic_schedule(*ctx_->db, *ctx_->relay,
                                                    [tasks = ctx_->tasks.get()]() -> std::shared_ptr<Progress> {
                                                      // The schedule calls this to get a task for a round,
                                                      // so the round shows up in the task list like work
                                                      // started by a request.
                                                      auto task = tasks->start("traffic_round");
                                                      task->set_object({"fleet", std::nullopt, "定时流量检查"});
                                                      return task;
                                                    },
                                                    std::chrono::seconds(ctx_->settings.TRAFFIC_CHECK_INTERVAL),
                                                    static_cast<std::size_t>(ctx_->settings.FLEET_PARALLELISM)),
                   asio::detached);
  }
  asio::co_spawn(ctx_->loop, operations::run_history_upkeep(*ctx_->db, static_cast<int>(ctx_->settings.TRAFFIC_HISTORY_DAYS)),
                 asio::detached);
  // The newest backup already there counts as the last one taken.
  const auto kept = operations::list_backups(operations::Installation::of(ctx_->settings, ctx_->paths));
  if (!kept.empty()) {
    // Set before the backup schedule is spawned, which is handed this same state. With no backup
    // on disk, both the state and the metric are left as they were.
    ctx_->backups.last_success = kept.front().created_at;
    metrics::backup_last_success().set(kept.front().created_at.to_unix_local());
  }
  // Zero or less means no scheduled backups; the API can still take one on request.
  if (ctx_->settings.BACKUP_INTERVAL_HOURS > 0) {
    asio::co_spawn(ctx_->loop,
                   operations::run_backup_schedule(operations::Installation::of(ctx_->settings, ctx_->paths), *ctx_->cpu,
                                                   std::chrono::hours(ctx_->settings.BACKUP_INTERVAL_HOURS),
                                                   static_cast<int>(ctx_->settings.BACKUP_KEEP), ctx_->backups),
                   asio::detached);
  }
}

}  // namespace velmora
