// The launcher: banner, browser opener, then the application on port 8800
// until SIGINT or SIGTERM; or, with arguments, one of the maintenance
// commands (app/command_line.hpp).
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  namespace fs = std::filesystem;
  try {
    AppPaths paths = AppPaths::for_executable(platform::executable_path());
    if (argc > 1) {
      const fs::path cwd = fs::current_path();
      fs::current_path(paths.base);
      return run_command(std::vector<std::string>(argv + 1, argv + argc), paths, process_environment(), cwd, {std::cin, std::cout, std::cerr});
    }
    fs::current_path(paths.base);
    ::setenv("APP_BASE_DIR", paths.base.c_str(), 1);

    const std::string rule(50, '=');
    std::cout << rule << "\n"
              << "[*] Velmora v" << kProgramVersion << "\n"
              << "[*] 访问地址: http://localhost:8800\n"
              << "[*] 按 Ctrl+C 停止服务\n"
              << rule << std::endl;

    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      platform::open_url("http://localhost:8800");
    }).detach();

    // Each client connection costs a descriptor: take what the system allows.
    platform::raise_open_file_limit(65536);
    asio::io_context loop(1);
    auto app = create_app(paths, process_environment(), loop, std::cout);
    app->start("0.0.0.0", 8800);

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      app->stop();
      loop.stop();
    });
    loop.run();
    // Remote work still running on the pools (a script may take minutes) is
    // abandoned: no transaction is open outside the loop, so nothing is lost.
    std::cout.flush();
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::cerr << "[!] 启动失败: " << e.what() << std::endl;
    return 1;
  }
}
