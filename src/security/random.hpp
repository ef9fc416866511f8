#pragma once

#include <cstddef>
#include <string>

namespace velmora::security {

// n bytes from OpenSSL's CSPRNG (seeded by the OS). Throws std::runtime_error
// if the generator cannot deliver.
std::string random_bytes(std::size_t n);

}  // namespace velmora::security
