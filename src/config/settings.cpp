/*
 * Builds the settings record in layers: built-in defaults, then values derived from the paths,
 * then overrides looked up in the environment and after it in .env. load_settings drives this,
 * passing typed values through converters that throw StartupError by way of bad_value when the
 * text does not fit. Range checks run on the final values, defaults included. The encryption key
 * outlives the process in its key file, whereas a signing key that is not configured is drawn anew
 * at each load.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/dotenv.hpp"
#include "core/address_ranges.hpp"
#include "core/errors.hpp"
#include "core/platform.hpp"
#include "core/private_files.hpp"
#include "security/identifiers.hpp"


namespace velmora {
namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

[[noreturn]] void bad_value(const std::string& name, const std::string& expected) {
  throw StartupError("配置错误: " + name + " 的值无效 (" + expected + ")");
}

bool to_bool(const std::string& name, const std::string& raw) {
  std::string v = lower(trimmed(raw));
  for (const char* t : {"1", "on", "t", "true", "y", "yes"})
    if (v == t) return true;
  for (const char* f : {"0", "off", "f", "false", "n", "no"})
    if (v == f) return false;
  bad_value(name, "expected a boolean");
}

// Copies the sign and digits and drops single underscores between digits: 1_000 gives 1000, while
// _5, 5_ and 1__0 are refused.
std::int64_t to_int(const std::string& name, const std::string& raw) {
  std::string v = trimmed(raw);
  std::string digits;
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) digits += v[i++];
  bool last_digit = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < v.size() && std::isdigit((unsigned char)v[i + 1])) {
      last_digit = false;
    } else {
      bad_value(name, "expected an integer");
    }
  }
  if (!last_digit) bad_value(name, "expected an integer");
  try {
    // Digits beyond the range of long long make stoll throw; the catch turns that into an error
    // naming the setting.
    return std::stoll(digits);
  } catch (const std::exception&) {
    bad_value(name, "integer out of range");
  }
}

std::vector<std::string> to_list(const std::string& name, const std::string& raw, std::size_t size) {
  // With exceptions off, broken JSON yields a discarded value, which is not an array, so one test
  // covers both cases.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_array()) bad_value(name, "expected a JSON array of strings");
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) bad_value(name, "expected a JSON array of strings");
    out.push_back(e.get<std::string>());
  }
  // The caller passes the length of the default list, so a replacement needs as many entries: two
  // for PUBLIC_IP_SERVICES, three for SOCKS5_TEST_HOSTS.
  if (out.size() != size) bad_value(name, "expected " + std::to_string(size) + " entries");
  return out;
}

std::string to_sha256(const std::string& name, const std::string& raw) {
  std::string v = lower(trimmed(raw));
  if (v.size() != 64 || !std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit((unsigned char)c); }))
    bad_value(name, "expected 64 hexadecimal digits");
  return v;
}

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw StartupError("无法读取文件: " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The key text for stored secrets: read from the key file, or drawn and
// written there on the first start.
std::string ready_encryption_key(const AppPaths& paths) {
  std::error_code ec;
  // A key file that is found is read and not replaced, because secrets stored under the old key
  // could not be read with a new one. If it cannot be opened, the load throws instead of drawing a
  // fresh key.
  if (fs::exists(paths.key_file(), ec)) return key_text_of(paths.key_file());
  std::string key = security::generate_key_text();
  try {
    // A key that was not saved must not be used, since the next start would draw a different one;
    // a failed write therefore stops the load.
    platform::write_private_file(paths.key_file(), key);
  } catch (const std::exception& e) {
    throw StartupError(std::string("无法写入密钥文件: ") + e.what());
  }
  return key;
}

std::string sqlite_url(const fs::path& file) { return "sqlite:///" + file.generic_string(); }

}  // namespace

fs::path Settings::database_path() const {
  std::string url = DATABASE_URL;
  for (const char* scheme : {"sqlite:///", "sqlite+pysqlite:///"}) {
    std::string s = scheme;
    if (url.rfind(s, 0) == 0) {
      std::string rest = url.substr(s.size());
      if (auto q = rest.find('?'); q != std::string::npos) rest.resize(q);
      return fs::path(rest);
    }
  }
  return {};
}

std::size_t Settings::connection_cap(std::size_t open_files) const {
  // An explicit value is taken as it is, even outside the bounds of 64 and 4096.
  if (MAX_CONNECTIONS > 0) return static_cast<std::size_t>(MAX_CONNECTIONS);
  // Each remote operation may hold a socket or two; the database, logs and
  // the listening socket need a few more.
  const std::size_t reserved = 2 * static_cast<std::size_t>(REMOTE_IO_THREADS) + 128;
  // The comparison keeps the unsigned subtraction from wrapping. With 256 threads, 640 descriptors
  // are reserved: 1024 open files leave 384, 512 leave 0 and are raised to 64, and 65536 are cut
  // to 4096.
  const std::size_t left = open_files > reserved ? open_files - reserved : 0;
  return std::clamp<std::size_t>(left, 64, 4096);
}

std::string key_text_of(const fs::path& key_file) { return trimmed(read_text_file(key_file)); }

Settings load_settings(const AppPaths& paths, const Environment& env) {
  std::error_code ec;
  // The directory, key file and .env are located through paths, before any override is read;
  // BASE_DIR or DATA_DIR set later change the record's fields and not these places.
  try {
    create_private_directory(paths.data_dir());
  } catch (const fs::filesystem_error& e) {
    throw StartupError("无法创建数据目录 " + paths.data_dir().string() + ": " + e.code().message());
  }

  Settings s;
  s.BASE_DIR = paths.base.string();
  s.DATA_DIR = paths.data_dir().string();
  s.SCRIPTS_DIR = (paths.base / "scripts").string();
  s.DATABASE_URL = sqlite_url(fs::absolute(paths.database_file()));
  // Runs even when ENCRYPTION_KEY is configured, so the key file is readied on each load; the
  // configured text then replaces this one in the record.
  s.ENCRYPTION_KEY = ready_encryption_key(paths);

  // Lookup by upper-cased name: the environment first, then .env.
  std::map<std::string, std::string> from_env, from_file;
  for (const auto& [k, v] : env) {
    std::string key = upper(k);
    // The exact upper-case name wins over other spellings in whatever order they come: with port=1
    // and PORT=2 the result is 2. Among the other spellings, the first one met stays.
    if (k == key || !from_env.count(key)) from_env[key] = v;
  }
  if (fs::exists(paths.env_file(), ec)) {
    // Later lines win over earlier ones with the same name in any letter case. The file's text may
    // go away after the call because the entries own their strings.
    for (auto& [k, v] : parse_dotenv(read_text_file(paths.env_file()))) from_file[upper(k)] = v;
  }
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    // A variable that is set but empty still counts as found, so it hides the .env entry.
    if (auto it = from_env.find(name); it != from_env.end()) return it->second;
    if (auto it = from_file.find(name); it != from_file.end()) return it->second;
    return std::nullopt;
  };

  auto text = [&](const char* name, std::string& field) {
    if (auto v = lookup(name)) field = *v;
  };
  auto integer = [&](const char* name, std::int64_t& field) {
    if (auto v = lookup(name)) field = to_int(name, *v);
  };
  auto boolean = [&](const char* name, bool& field) {
    if (auto v = lookup(name)) field = to_bool(name, *v);
  };
  auto list = [&](const char* name, std::vector<std::string>& field) {
    if (auto v = lookup(name)) field = to_list(name, *v, field.size());
  };

  boolean("DEBUG", s.DEBUG);
  text("DATABASE_URL", s.DATABASE_URL);
  text("SECRET_KEY", s.SECRET_KEY);
  text("ENCRYPTION_KEY", s.ENCRYPTION_KEY);
  integer("ACCESS_TOKEN_EXPIRE_MINUTES", s.ACCESS_TOKEN_EXPIRE_MINUTES);
  text("ADMIN_PASSWORD", s.ADMIN_PASSWORD);
  text("SUBSCRIBE_BASE_URL", s.SUBSCRIBE_BASE_URL);
  text("SUPPORT_CONTACT", s.SUPPORT_CONTACT);
  text("APP_NAME", s.APP_NAME);
  text("APP_VERSION", s.APP_VERSION);
  text("HOST", s.HOST);
  integer("PORT", s.PORT);
  integer("MONITOR_INTERVAL", s.MONITOR_INTERVAL);
  integer("REMOTE_IO_THREADS", s.REMOTE_IO_THREADS);
  integer("WORKER_THREADS", s.WORKER_THREADS);
  integer("FLEET_PARALLELISM", s.FLEET_PARALLELISM);
  integer("TRAFFIC_CHECK_INTERVAL", s.TRAFFIC_CHECK_INTERVAL);
  integer("MAX_CONNECTIONS", s.MAX_CONNECTIONS);
  integer("MAX_BODY_BUFFER_MB", s.MAX_BODY_BUFFER_MB);
  text("TRUSTED_PROXIES", s.TRUSTED_PROXIES);
  integer("TRAFFIC_HISTORY_DAYS", s.TRAFFIC_HISTORY_DAYS);
  if (s.TRAFFIC_HISTORY_DAYS < 1) bad_value("TRAFFIC_HISTORY_DAYS", "expected a positive number of days");
  integer("BACKUP_INTERVAL_HOURS", s.BACKUP_INTERVAL_HOURS);
  integer("BACKUP_KEEP", s.BACKUP_KEEP);
  text("METRICS_TOKEN", s.METRICS_TOKEN);
  text("BACKUP_PASSPHRASE", s.BACKUP_PASSPHRASE);
  if (s.BACKUP_INTERVAL_HOURS < 0) bad_value("BACKUP_INTERVAL_HOURS", "expected 0 or a number of hours");
  if (s.BACKUP_KEEP < 1) bad_value("BACKUP_KEEP", "expected a positive integer");
  if (s.MAX_CONNECTIONS < 0) bad_value("MAX_CONNECTIONS", "expected 0 or a positive integer");
  if (s.MAX_BODY_BUFFER_MB < 1) bad_value("MAX_BODY_BUFFER_MB", "expected a positive integer");
  try {
    // The parsed ranges are dropped; the call is there to report a bad entry at load time.
    AddressRanges::parse(s.TRUSTED_PROXIES);
  } catch (const std::invalid_argument& e) {
    bad_value("TRUSTED_PROXIES", std::string("not an address or CIDR block: ") + e.what());
  }
  // connection_cap casts this to an unsigned type, where a negative count would turn into a huge
  // number.
  if (s.REMOTE_IO_THREADS < 1) bad_value("REMOTE_IO_THREADS", "expected a positive integer");
  if (s.FLEET_PARALLELISM < 1) bad_value("FLEET_PARALLELISM", "expected a positive integer");
  if (s.TRAFFIC_CHECK_INTERVAL < 0) bad_value("TRAFFIC_CHECK_INTERVAL", "expected 0 or a number of seconds");
  if (s.WORKER_THREADS < 1) bad_value("WORKER_THREADS", "expected a positive integer");
  text("BASE_DIR", s.BASE_DIR);
  text("DATA_DIR", s.DATA_DIR);
  text("SCRIPTS_DIR", s.SCRIPTS_DIR);
  text("DEFAULT_REALITY_HOST", s.DEFAULT_REALITY_HOST);
  text("XRAY_INSTALL_SCRIPT_URL", s.XRAY_INSTALL_SCRIPT_URL);
  if (auto v = lookup("XRAY_INSTALL_SCRIPT_SHA256"))
    s.XRAY_INSTALL_SCRIPT_SHA256 = to_sha256("XRAY_INSTALL_SCRIPT_SHA256", *v);
  text("ACME_DIRECTORY_URL", s.ACME_DIRECTORY_URL);
  if (!s.ACME_DIRECTORY_URL.starts_with("https://")) bad_value("ACME_DIRECTORY_URL", "expected an https:// URL");
  text("ACME_EMAIL", s.ACME_EMAIL);
  text("NTP_SERVER", s.NTP_SERVER);
  list("PUBLIC_IP_SERVICES", s.PUBLIC_IP_SERVICES);
  list("SOCKS5_TEST_HOSTS", s.SOCKS5_TEST_HOSTS);
  text("IP_INFO_HOST_A", s.IP_INFO_HOST_A);
  text("IP_INFO_HOST_B", s.IP_INFO_HOST_B);
  text("IP_INFO_HOST_C", s.IP_INFO_HOST_C);
  text("IP_INFO_CA_FILE", s.IP_INFO_CA_FILE);

  if (s.database_path().empty())
    bad_value("DATABASE_URL", "expected sqlite:///<path of the database file>");
  // Drawn only now, so that a configured key never costs a random draw. An
  // empty key would sign tokens that anyone can make: it counts as unset.
  if (lookup("SECRET_KEY") && s.SECRET_KEY.empty())
    std::cerr << "[!] SECRET_KEY 为空，已改用随机密钥（重启后需重新登录）" << std::endl;
  // lookup tells a key set to nothing from one that is absent: the warning above is for the first,
  // while both get a random key here.
  if (s.SECRET_KEY.empty() || !lookup("SECRET_KEY")) s.SECRET_KEY = security::generate_key_text();
  return s;
}

}  // namespace velmora
