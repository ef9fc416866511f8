#include "app/app.hpp"

#include "api/routers.hpp"
#include "app/frontend.hpp"
#include "core/logging/manager.hpp"
#include "operations/certificates.hpp"
#include "operations/node_control.hpp"
#include "operations/traffic_control.hpp"

namespace velmora {

App::~App() = default;

std::unique_ptr<App> create_app(const AppPaths& paths, const Environment& env, asio::io_context& loop,
                                std::ostream& console) {
  std::unique_ptr<App> app(new App());
  Settings settings = load_settings(paths, env);
  auto db = std::make_unique<Database>(settings.database_path(), settings.DEBUG);
  app->ctx_ = std::make_unique<AppContext>(AppContext{paths, std::move(settings), std::move(db), loop, console, nullptr, nullptr, nullptr});
  AppContext& ctx = *app->ctx_;
  ctx.remote_io = std::make_unique<BlockingPool>("remote-io", static_cast<std::size_t>(ctx.settings.REMOTE_IO_THREADS));
  ctx.cpu = std::make_unique<BlockingPool>("cpu", static_cast<std::size_t>(ctx.settings.WORKER_THREADS));
  ctx.relay = std::make_unique<RelayAccess>(ctx.settings, paths.data_dir() / "known_hosts", *ctx.remote_io);
  app->console_ = &console;
  // Before the routers and the server: the log files exist before the first
  // request. Only the first application of the process chooses the directory.
  logging::init_logging(logging::log_dir_for(env, paths));

  api::mount_api(app->router_, *app->ctx_);

  if (auto static_dir = paths.static_dir()) {
    console << "[*] 找到静态文件目录: " << static_dir->string() << std::endl;
    mount_frontend(app->router_, *static_dir, console);
  } else {
    console << "[!] 警告: 未找到静态文件目录" << std::endl;
  }
  app->server_ = std::make_unique<http::Server>(loop, app->router_);
  return app;
}

void App::start(const std::string& address, unsigned short port) {
  ctx_->db->init_schema();
  *console_ << "[*] 数据库初始化完成" << std::endl;
  // A panel stopped mid-deployment never learnt the outcome.
  const std::vector<std::int64_t> interrupted = operations::fail_interrupted_deployments(*ctx_->db);
  if (!interrupted.empty()) {
    std::string ids;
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
  if (ctx_->settings.TRAFFIC_CHECK_INTERVAL > 0) {
    asio::co_spawn(ctx_->loop,
                   operations::run_traffic_schedule(*ctx_->db, *ctx_->relay, ctx_->console,
                                                    std::chrono::seconds(ctx_->settings.TRAFFIC_CHECK_INTERVAL),
                                                    static_cast<std::size_t>(ctx_->settings.FLEET_PARALLELISM)),
                   asio::detached);
  }
}

}  // namespace velmora
