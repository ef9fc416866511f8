#pragma once
// The one configuration record of the process: each setting comes from the
// process environment (name in any letter case), else <base>/.env, else its
// default, converted to its type. Only ADMIN_PASSWORD changes at run time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/environment.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"

namespace velmora {

struct Settings {
  bool DEBUG = false;
  std::string DATABASE_URL;
  std::string SECRET_KEY;
  std::string ENCRYPTION_KEY;
  std::int64_t ACCESS_TOKEN_EXPIRE_MINUTES = 10080;
  std::string ADMIN_PASSWORD = "tulip908";
  std::string SUBSCRIBE_BASE_URL;
  // Whom end users should ask about a refused subscription address (a
  // name, a chat handle, a mail address); empty: the page names no one.
  std::string SUPPORT_CONTACT;
  std::string APP_NAME = "Velmora";
  std::string APP_VERSION = std::string(kProgramVersion);
  std::string HOST = "0.0.0.0";
  std::int64_t PORT = 8800;
  std::int64_t MONITOR_INTERVAL = 300;
  std::string BASE_DIR;
  std::string DATA_DIR;
  std::string SCRIPTS_DIR;

  // Threads for blocking remote I/O (SSH, SOCKS5 tests, HTTP through
  // proxies): the number of such operations that run at once. They sleep on
  // sockets, so the limit is high; more operations wait their turn.
  std::int64_t REMOTE_IO_THREADS = 256;
  // Threads for local blocking work (password hashing, log files).
  std::int64_t WORKER_THREADS = 4;
  // Relay servers worked on side by side by the fleet operations (sync-all,
  // check-limits, restart-all, restore-all, the interval run). Each costs one
  // SSH connection, on which its nodes run side by side, and a remote-I/O
  // thread only while commands run on it.
  std::int64_t FLEET_PARALLELISM = 32;
  // HTTP connections served at once; 0: from the limit of open files (see
  // connection_cap). Past it, new connections wait until one closes.
  std::int64_t MAX_CONNECTIONS = 0;
  // Megabytes of request bodies being read at once, all clients together.
  std::int64_t MAX_BODY_BUFFER_MB = 32;
  // Reverse proxies (addresses or CIDR blocks, separated by commas or
  // spaces) whose X-Forwarded-For names the client, as the login throttle
  // counts it.
  std::string TRUSTED_PROXIES = "127.0.0.0/8, ::1";
  // Seconds between automatic runs of sync-all and check-limits; 0: never.
  std::int64_t TRAFFIC_CHECK_INTERVAL = 0;
  // Hours between automatic backups into data/backups; 0: never. The newest
  // BACKUP_KEEP backups are kept.
  // Days of traffic history kept for the charts.
  std::int64_t TRAFFIC_HISTORY_DAYS = 90;
  std::int64_t BACKUP_INTERVAL_HOURS = 0;
  std::int64_t BACKUP_KEEP = 7;
  // When set, backups are sealed with it (security/sealed_file.hpp), and a
  // restore of a sealed backup needs it.
  std::string BACKUP_PASSPHRASE;
  // A bearer token that reads /metrics only (for a Prometheus server, which
  // cannot log in); empty: only a login's token reads it.
  std::string METRICS_TOKEN;

  // Outside endpoints.
  std::string DEFAULT_REALITY_HOST = "www.microsoft.com";
  std::string XRAY_INSTALL_SCRIPT_URL =
      "https://raw.githubusercontent.com/XTLS/Xray-install/"
      "e741a4f56d368afbb9e5be3361b40c4552d3710d/install-release.sh";
  std::string XRAY_INSTALL_SCRIPT_SHA256 =
      "7f70c95f6b418da8b4f4883343d602964915e28748993870fd554383afdbe555";
  // The ACME directory relay servers obtain TLS-WS certificates from, and
  // the contact address of the account there (none when empty).
  std::string ACME_DIRECTORY_URL = "https://acme-v02.api.letsencrypt.org/directory";
  std::string ACME_EMAIL;
  std::string NTP_SERVER = "pool.ntp.org";
  std::vector<std::string> PUBLIC_IP_SERVICES = {"https://api.ipify.org", "https://ifconfig.me/ip"};
  std::vector<std::string> SOCKS5_TEST_HOSTS = {"www.google.com", "www.baidu.com", "httpbin.org"};
  std::string IP_INFO_HOST_A = "ip-api.com";
  std::string IP_INFO_HOST_B = "ipinfo.io";
  std::string IP_INFO_HOST_C = "ipapi.co";
  // CA bundle trusted for the HTTPS information services; empty: the system store.
  std::string IP_INFO_CA_FILE;

  // The database file named by DATABASE_URL.
  std::filesystem::path database_path() const;
  // MAX_CONNECTIONS, or when 0, what `open_files` descriptors leave after
  // the remote work's share: between 64 and 4096.
  std::size_t connection_cap(std::size_t open_files) const;
};

// The key text a key file holds (surrounding white space ignored). Throws
// StartupError when it cannot be read.
std::string key_text_of(const std::filesystem::path& key_file);

// Loads the settings for `paths`: creates the data directory, reads or
// creates the key file, reads .env and applies `env`. Throws StartupError
// naming the setting when a value cannot be converted.
Settings load_settings(const AppPaths& paths, const Environment& env);

}  // namespace velmora
