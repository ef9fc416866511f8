#pragma once
// Where the program keeps its files.
//
// A development run (the executable sits in a CMake build directory of its
// own source tree) uses the source root as base and internal-files folder.
// Any other copy is packaged: the base is the executable's directory and the
// internal files are in <base>/_internal.
#include <filesystem>
#include <optional>

namespace velmora {

struct AppPaths {
  std::filesystem::path base;      // .env and data/ live here
  std::filesystem::path internal;  // static/ and logs/ are looked up here first

  std::filesystem::path data_dir() const { return base / "data"; }
  std::filesystem::path database_file() const { return data_dir() / "app.db"; }
  std::filesystem::path key_file() const { return data_dir() / ".encryption_key"; }
  std::filesystem::path env_file() const { return base / ".env"; }

  // The first existing of <internal>/static, <base>/static, <base>/_internal/static.
  std::optional<std::filesystem::path> static_dir() const;

  // Paths for a given executable location.
  static AppPaths for_executable(const std::filesystem::path& exe);
  // Paths rooted at one directory, as a development run has them.
  static AppPaths rooted_at(const std::filesystem::path& dir) { return {dir, dir}; }
};

}  // namespace velmora
