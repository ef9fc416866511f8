#pragma once
// The program's own version: the banner, backups' manifests, /api/health.
#include <string_view>

namespace velmora {

inline constexpr std::string_view kProgramVersion = "2.3.1";

}  // namespace velmora
