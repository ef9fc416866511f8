#pragma once
// The executable's commands beside serving: run with no arguments it is the
// panel; with one of these it does one job on its installation and exits.
//
//   --version             the program's version
//   --hash-password       a bcrypt hash of the password read on standard input
//   --backup              an online backup into data/backups (prints its path)
//   --restore FILE        restores a backup while the panel is stopped
//   --disable-2fa         turns two-factor sign-in off (a lost authenticator)
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/environment.hpp"
#include "core/paths.hpp"

namespace velmora {

struct CommandStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Runs the command `args` names (without the program's name) and returns
// the exit status. Relative file names are read from `cwd`.
int run_command(const std::vector<std::string>& args, const AppPaths& paths, const Environment& env,
                const std::filesystem::path& cwd, CommandStreams io);

}  // namespace velmora
