/*
 * Loads settings from a temporary application root and checks where each value comes from: the
 * passed environment first, then the .env file, then a default. Each test prepares the directory
 * or the environment, calls load() and inspects the result or expects a StartupError. Files under
 * the root outlive a single load(), so calling it repeatedly within a test shows what is kept
 * between starts and what is made anew.
 */
#include "config/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

struct SettingsTest : ::testing::Test {
  TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one reads
  // dir.path().
  AppPaths paths = AppPaths::rooted_at(dir.path());
  Settings load(const Environment& env = {}) { return load_settings(paths, env); }
};

TEST_F(SettingsTest, DefaultsOnAnEmptyDirectory) {
  Settings s = load();
  EXPECT_EQ(s.ADMIN_PASSWORD, "tulip908");
  EXPECT_EQ(s.ACCESS_TOKEN_EXPIRE_MINUTES, 10080);
  EXPECT_EQ(s.SUBSCRIBE_BASE_URL, "");
  EXPECT_FALSE(s.DEBUG);
  EXPECT_EQ(s.DATABASE_URL, "sqlite:///" + (dir.path() / "data" / "app.db").generic_string());
  EXPECT_EQ(s.database_path(), dir.path() / "data" / "app.db");
  EXPECT_EQ(s.SECRET_KEY.size(), 43u);
  EXPECT_EQ(s.SOCKS5_TEST_HOSTS.size(), 3u);
  EXPECT_EQ(s.PUBLIC_IP_SERVICES.size(), 2u);
  EXPECT_EQ(s.XRAY_INSTALL_SCRIPT_SHA256, "7f70c95f6b418da8b4f4883343d602964915e28748993870fd554383afdbe555");
  EXPECT_EQ(load().SECRET_KEY.size(), 43u);
  // Unlike ENCRYPTION_KEY, this key is not kept in the directory, so two loads over the same files
  // differ.
  EXPECT_NE(load().SECRET_KEY, s.SECRET_KEY) << "a fresh secret key at every start";
}

TEST_F(SettingsTest, AnEmptySecretKeyCountsAsUnset) {
  const Settings from_env = load({{"SECRET_KEY", ""}});
  EXPECT_EQ(from_env.SECRET_KEY.size(), 43u) << "a fresh random key, not an empty one";
  write_file(paths.env_file(), "SECRET_KEY=\n");
  EXPECT_EQ(load().SECRET_KEY.size(), 43u);
}

TEST_F(SettingsTest, EnvironmentBeatsDotenvBeatsDefault) {
  write_file(paths.env_file(),
             "ADMIN_PASSWORD=from-file\nSUBSCRIBE_BASE_URL=https://file.example\nsecret_key=file-secret\n"
             "ACCESS_TOKEN_EXPIRE_MINUTES=60\n");
  Settings file_only = load();
  EXPECT_EQ(file_only.ADMIN_PASSWORD, "from-file");
  EXPECT_EQ(file_only.SECRET_KEY, "file-secret") << "names in .env match in any case";
  EXPECT_EQ(file_only.ACCESS_TOKEN_EXPIRE_MINUTES, 60);

  // Precedence is settled setting by setting. The lower-case environment name still overrides the
  // upper-case one in the file, while SECRET_KEY, absent here, falls through to .env.
  Settings both = load({{"ADMIN_PASSWORD", "from-env"}, {"subscribe_base_url", "https://env.example"}});
  EXPECT_EQ(both.ADMIN_PASSWORD, "from-env");
  EXPECT_EQ(both.SUBSCRIBE_BASE_URL, "https://env.example") << "lower-case environment name";
  EXPECT_EQ(both.SECRET_KEY, "file-secret");
}

TEST_F(SettingsTest, ConvertsTypedValues) {
  // Spaces around a number are trimmed and digit-group underscores accepted, so "1_000" gives
  // 1000. Lists are JSON arrays, and the checksum is lowered to 'a' before it is stored.
  Settings s = load({{"DEBUG", "yes"},
                     {"PORT", " 9000 "},
                     {"MONITOR_INTERVAL", "1_000"},
                     {"SOCKS5_TEST_HOSTS", R"(["a.example","b.example:8080","c.example"])"},
                     {"PUBLIC_IP_SERVICES", R"(["http://127.0.0.1:1/ip","http://127.0.0.1:2/ip"])"},
                     {"XRAY_INSTALL_SCRIPT_SHA256", std::string(64, 'A')},
                     {"DATABASE_URL", "sqlite:////tmp/elsewhere/x.db"}});
  EXPECT_TRUE(s.DEBUG);
  EXPECT_EQ(s.PORT, 9000);
  EXPECT_EQ(s.MONITOR_INTERVAL, 1000);
  EXPECT_EQ(s.SOCKS5_TEST_HOSTS, (std::vector<std::string>{"a.example", "b.example:8080", "c.example"}));
  EXPECT_EQ(s.PUBLIC_IP_SERVICES[1], "http://127.0.0.1:2/ip");
  EXPECT_EQ(s.XRAY_INSTALL_SCRIPT_SHA256, std::string(64, 'a'));
  EXPECT_EQ(s.database_path(), "/tmp/elsewhere/x.db");
}

TEST_F(SettingsTest, UnconvertibleValuesStopStartWithTheSettingsName) {
  // An empty PORT is an error, whereas an empty SECRET_KEY counts as unset. The 23-digit interval
  // overflows a 64-bit integer, and the comma-separated hosts are refused because they are not
  // JSON. A host list of two is refused although three are accepted above.
  const std::pair<const char*, const char*> bad[] = {
      {"PORT", "eighty"},
      {"PORT", ""},
      {"ACCESS_TOKEN_EXPIRE_MINUTES", "1.5"},
      {"MONITOR_INTERVAL", "99999999999999999999999"},
      {"DEBUG", "maybe"},
      {"SOCKS5_TEST_HOSTS", "a.example,b.example,c.example"},
      {"SOCKS5_TEST_HOSTS", R"(["a","b"])"},
      {"PUBLIC_IP_SERVICES", R"(["a", 2])"},
      {"XRAY_INSTALL_SCRIPT_SHA256", "abc"},
      {"DATABASE_URL", "postgresql://localhost/x"},
  };
  for (const auto& [name, value] : bad) {
    try {
      load({{name, value}});
      // ADD_FAILURE does not leave the function, so the remaining pairs are still tried.
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const StartupError& e) {
      // The message has to carry the setting's name, so that whoever starts the program knows
      // which value to correct.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  // The same problem in .env is found as well.
  write_file(paths.env_file(), "port=x\n");
  EXPECT_THROW(load(), StartupError);
}

TEST_F(SettingsTest, KeyFileIsMadeOnceAndReadAfterwards) {
  Settings first = load({{"ENCRYPTION_KEY", "configured"}});
  EXPECT_EQ(first.ENCRYPTION_KEY, "configured");
  // The file is made even when the key is configured.
  std::string key = read_file(paths.key_file());
  EXPECT_EQ(key.size(), 43u);
  // Only the URL-safe base64 alphabet may occur, without '=' padding; 32 bytes encoded that way
  // take 43 characters.
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(paths.key_file().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no configured value the key comes from the file, which shows that "configured" was used
  // for that one load and not written there.
  EXPECT_EQ(load().ENCRYPTION_KEY, key);
  write_file(paths.key_file(), key + "\n");
  EXPECT_EQ(load().ENCRYPTION_KEY, key) << "a trailing line end is ignored";
  EXPECT_EQ(read_file(paths.key_file()), key + "\n") << "the file is never rewritten";

  std::filesystem::remove(paths.key_file());
  // Deleting the file loses the key for good: the next load makes a different one.
  EXPECT_NE(load().ENCRYPTION_KEY, key);
}

TEST_F(SettingsTest, UnwritableDataDirectoryStopsStart) {
  // A regular file occupying the directory's name makes creation fail for every user, whereas
  // permission bits would not stop root.
  write_file(dir.path() / "data", "a file where the directory should be");
  EXPECT_THROW(load(), StartupError);
}

}  // namespace
}  // namespace velmora
