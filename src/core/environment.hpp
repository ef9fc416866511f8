#pragma once
// Environment variables as a map, so that tests can hand the application
// an environment of their own.
#include <map>
#include <string>

namespace velmora {

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment process_environment();

}  // namespace velmora
