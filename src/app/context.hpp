#pragma once
// What every router and service of the running application shares.
#include <memory>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "http/asio.hpp"
#include "storage/database.hpp"

namespace velmora {

struct AppContext {
  AppPaths paths;
  Settings settings;
  std::unique_ptr<Database> db;
  asio::io_context& loop;   // serves requests and does the SQLite work
  asio::thread_pool& pool;  // blocking work: SSH, proxied HTTP, bcrypt, large files
};

}  // namespace velmora
