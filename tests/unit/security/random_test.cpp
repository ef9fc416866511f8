/*
 * Checks that random_bytes returns exactly the requested number of bytes, zero included, and that
 * two 32-byte draws differ.
 */
#include "security/random.hpp"

#include <gtest/gtest.h>

namespace velmora::security {
namespace {

TEST(RandomBytes, GivesExactlyTheRequestedSize) {
  for (const std::size_t n : {0u, 1u, 16u, 32u, 4096u}) {
    EXPECT_EQ(random_bytes(n).size(), n);
  }
}

TEST(RandomBytes, DrawsDiffer) {
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace velmora::security
