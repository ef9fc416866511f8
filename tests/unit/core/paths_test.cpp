#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(Paths, BuildDirectoryOfItsOwnSourceTreeIsADevelopmentRun) {
  // The test binary sits beside the executable in a build directory of this tree.
  AppPaths dev = AppPaths::for_executable(VELMORA_EXE);
  EXPECT_TRUE(std::filesystem::equivalent(dev.base, VELMORA_SOURCE_DIR));
  EXPECT_EQ(dev.internal, dev.base);

  test::TempDir dir;
  AppPaths packaged = AppPaths::for_executable(dir.path() / "velmora");
  EXPECT_EQ(packaged.base, dir.path());
  EXPECT_EQ(packaged.internal, dir.path() / "_internal");
  EXPECT_EQ(packaged.database_file(), dir.path() / "data" / "app.db");
  EXPECT_EQ(packaged.key_file(), dir.path() / "data" / ".encryption_key");

  // A build directory of some other source tree does not count.
  test::write_file(dir.path() / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=/somewhere/else\n");
  EXPECT_EQ(AppPaths::for_executable(dir.path() / "velmora").base, dir.path());
}

}  // namespace
}  // namespace velmora
