// The process-wide manager: created once, whatever asks first.
#include <gtest/gtest.h>

#include "core/logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;

// Every in-process application of this test binary would otherwise fix the
// process-wide log directory inside its own temporary base directory, which
// is removed when that test ends. Pinning it to a directory of the whole run
// before any test starts makes every test see the same, living directory.
class ProcessLogDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    init_logging(dir_->path() / "logs");
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test::TempDir> dir_;
};
[[maybe_unused]] ::testing::Environment* const kProcessLogDirectory =
    ::testing::AddGlobalTestEnvironment(new ProcessLogDirectory);

int lines_with(const fs::path& file, const std::string& marker) {
  std::string text = test::read_file(file);
  int n = 0;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

TEST(LoggingProcess, OneManagerWhoeverAsks) {
  LoggerManager& m = get_log_manager();
  const fs::path dir = m.log_dir();
  test::TempDir other;
  EXPECT_EQ(&init_logging(other.path() / "logs"), &m);
  EXPECT_EQ(&init_logging(), &m);
  EXPECT_EQ(&LoggerManager::instance(), &m);
  EXPECT_EQ(m.log_dir(), dir) << "the directory is fixed at creation";
  EXPECT_FALSE(fs::exists(other.path() / "logs"));
  EXPECT_EQ(&get_logger("svc"), &m.get_logger("svc"));
  EXPECT_EQ(&get_logger(), &m.get_logger("root"));
  EXPECT_EQ(&get_audit_logger(), &m.get_logger("audit"));

  // A second initialisation attached nothing: each record is written once per file.
  const std::string marker = "written-once";
  get_logger("svc").info(marker);
  EXPECT_EQ(lines_with(dir / "app.log", marker), 1);
  EXPECT_EQ(lines_with(dir / "app.json.log", marker), 1);
  EXPECT_EQ(lines_with(dir / "audit.log", marker), 0);
  EXPECT_EQ(LoggerManager::_format_size(1536), "1.5 KB");
}

TEST(LoggingProcess, LogOperationUsesTheLoggerOfTheWrappingFile) {
  const fs::path dir = get_log_manager().log_dir();
  const std::string label = "整理日志";
  auto tidy = log_operation(label, [] { return 3; });
  EXPECT_EQ(tidy(), 3);
  EXPECT_EQ(lines_with(dir / "app.log", " | DEBUG    | logging_process_test | TestBody:"), 1);
  EXPECT_EQ(lines_with(dir / "app.log", "开始执行: " + label), 1);
  EXPECT_EQ(lines_with(dir / "audit.log", " | INFO | AUDIT | ✅ " + label + " - 成功"), 1);
}

TEST(LoggingProcess, DirectoryFromTheEnvironmentOrTheInternalFolder) {
  const AppPaths paths{"/srv/base", "/srv/base/_internal"};
  const fs::path cwd = fs::current_path();
  const struct {
    Environment env;
    fs::path want;
  } cases[] = {
      {{}, "/srv/base/_internal/logs"},
      {{{"LOG_DIR", ""}}, "/srv/base/_internal/logs"},
      {{{"LOG_DIR", "/var/log/velmora"}}, "/var/log/velmora"},
      {{{"LOG_DIR", "/var/log/velmora/"}}, "/var/log/velmora"},
      {{{"LOG_DIR", "rel/logs"}}, cwd / "rel" / "logs"},
      {{{"log_dir", "/elsewhere"}}, "/srv/base/_internal/logs"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_dir_for(c.env, paths), c.want) << c.want;
}

}  // namespace
}  // namespace velmora::logging
