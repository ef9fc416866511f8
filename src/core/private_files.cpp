/*
 * Tightens existing files to owner-only access and creates folders that way, reporting a changed
 * mode as text and a failure as filesystem_error.
 */
#include "core/private_files.hpp"

#include <fmt/format.h>

namespace velmora {
namespace fs = std::filesystem;

std::optional<std::string> restrict_to_owner(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // Links are left alone because fs::permissions would change the file they point to.
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return std::nullopt;
  const fs::perms mode = st.permissions();
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  if ((mode & others) == fs::perms::none) return std::nullopt;
  // Only group and other bits go: 0755 becomes 0700, 0640 becomes 0600.
  const fs::perms tightened = mode & ~others;
  fs::permissions(path, tightened, fs::perm_options::replace);
  return fmt::format("{:04o} → {:04o}", static_cast<unsigned>(mode & fs::perms::mask),
                     static_cast<unsigned>(tightened & fs::perms::mask));
}

void create_private_directory(const fs::path& dir) {
  std::error_code ec;
  // An existing folder keeps its permissions.
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // create_directory returns false without an error if dir has appeared meanwhile; the next check
  // then accepts it only if it is a directory.
  if (!ec && fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw fs::filesystem_error("cannot create folder", dir, ec);
}

}  // namespace velmora
