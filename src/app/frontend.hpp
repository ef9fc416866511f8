#pragma once
// The single-page front-end: static mounts, "/", the icon and the fallback
// that lets the front-end's own paths load its page.
#include <filesystem>
#include <ostream>

#include "http/router.hpp"

namespace velmora {

// Registers the front-end routes for `static_dir` and prints what it mounted.
void mount_frontend(http::Router& router, const std::filesystem::path& static_dir, std::ostream& console);

}  // namespace velmora
