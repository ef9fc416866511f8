/*
 * Fills a string from RAND_bytes, in chunks that fit its int count, and throws on the first failed
 * call, so a partly filled string is never returned.
 */
#include "security/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace velmora::security {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count.
  constexpr std::size_t kChunk = INT_MAX;
  // With n = 0 the loop is skipped and an empty string is returned.
  for (std::size_t done = 0; done < n;) {
    const std::size_t len = std::min(kChunk, n - done);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(len)) != 1) {
      throw std::runtime_error("secure random generator failed");
    }
    done += len;
  }
  return out;
}

}  // namespace velmora::security
