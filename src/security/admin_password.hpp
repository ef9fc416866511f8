#pragma once
// The operator's password: matching it and replacing it.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// True when `candidate` matches the configured password: through bcrypt when
// the configured value is a bcrypt hash, else by exact comparison. Blocking
// (bcrypt): call it off the event loop.
bool admin_password_matches(const std::string& configured, const std::string& candidate);

// The settings text with every "ADMIN_PASSWORD=" and the rest of its line
// replaced by "ADMIN_PASSWORD=<stored>", or the assignment appended on a line
// of its own when there is none. `stored` is inserted literally.
std::string replace_admin_password(std::string_view env_text, std::string_view stored);

// Rewrites `env_file` (missing counts as empty) with the new stored value.
// Throws on a read or write failure; the file is then unchanged.
void write_admin_password(const std::filesystem::path& env_file, std::string_view stored);

}  // namespace velmora
