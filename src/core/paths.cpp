/*
 * Picks the program's folders from the executable's location, using the source root when the CMake
 * cache beside the executable names it, and later probes those folders for static files.
 */
#include "core/paths.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace velmora {
namespace fs = std::filesystem;

namespace {

// True when `dir` is a CMake build directory configured from `source_root`.
bool is_build_dir_of(const fs::path& dir, const fs::path& source_root) {
  std::ifstream cache(dir / "CMakeCache.txt");
  if (!cache) return false;
  std::error_code ec;
  const std::string prefix = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(prefix, 0) == 0) {
      // The first line with the prefix decides. If either path does not exist, equivalent sets ec
      // and returns false, so the copy counts as packaged.
      return fs::equivalent(fs::path(line.substr(prefix.size())), source_root, ec);
    }
  }
  return false;
}

}  // namespace

AppPaths AppPaths::for_executable(const fs::path& exe) {
  fs::path dir = exe.parent_path();
#ifdef VELMORA_SOURCE_DIR
  fs::path source_root = VELMORA_SOURCE_DIR;
  if (is_build_dir_of(dir, source_root)) return rooted_at(source_root);
#endif
  return {dir, dir / "_internal"};
}

std::optional<fs::path> AppPaths::static_dir() const {
  std::error_code ec;
  for (const fs::path& candidate :
       {internal / "static", base / "static", base / "_internal" / "static"}) {
    // The overload with ec does not throw, so a candidate that cannot be examined is passed over
    // like a missing one.
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velmora
