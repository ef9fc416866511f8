/*
 * Splits environ entries at the first '=', so values may contain more; emplace keeps the first
 * duplicate.
 */
#include "core/environment.hpp"

extern char** environ;

namespace velmora {

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

}  // namespace velmora
