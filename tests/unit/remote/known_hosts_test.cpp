/*
 * Exercises known_hosts editing at three levels: the name a host and port are filed under, the
 * removal of that name from text, and the rewriting of the file on disk. The table of texts runs
 * against one fixed name and compares both the remaining text and the removed flag. The last test
 * goes by host and port instead, and its calls share one file, so each works on what the one
 * before it left.
 */
#include "remote/known_hosts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// The port alone decides about the brackets: ::1 stays bare on port 22 despite its colons and
// becomes [::1]:2200 on another port.
TEST(KnownHostsName, PortTwentyTwoIsBareOthersAreBracketed) {
  EXPECT_EQ(known_hosts_name("Relay.Example.COM", 22), "relay.example.com");
  EXPECT_EQ(known_hosts_name("1.2.3.4", 2222), "[1.2.3.4]:2222");
  EXPECT_EQ(known_hosts_name("::1", 22), "::1");
  EXPECT_EQ(known_hosts_name("::1", 2200), "[::1]:2200");
}

TEST(RemoveKnownHost, DropsOnlyTheNamedHostAndPort) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
    bool removed;
  };
  // Neighbours that must survive: the same address on port 22, filed bare, and on port 2223.
  // Matching on the address alone would drop both.
  const std::string other = "1.2.3.4 ssh-ed25519 PORT22\n[1.2.3.4]:2223 ssh-ed25519 OTHERPORT\n";
  const Case cases[] = {
      {"the entry", "[1.2.3.4]:2222 ssh-ed25519 KEY\n" + other, other, true},
      {"every entry of it", "[1.2.3.4]:2222 ssh-ed25519 A\n" + other + "[1.2.3.4]:2222 ssh-rsa B\n", other, true},
      {"one name of a list", "alias,[1.2.3.4]:2222 ssh-rsa KEY\n", "alias ssh-rsa KEY\n", true},
      {"hashed name", "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|emIb0nHM+9ggW1L/Zuu3fSpTAAM= ssh-rsa KEY\n" + other, other,
       true},
      {"hashed name of another port",
       "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|8Rq6SB3EKxu1xmrR+YUPUovliis= ssh-rsa KEY\n",
       "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|8Rq6SB3EKxu1xmrR+YUPUovliis= ssh-rsa KEY\n", false},
      {"marker line", "@revoked [1.2.3.4]:2222 ssh-rsa KEY\n" + other, other, true},
      {"comments and blank lines stay", "# [1.2.3.4]:2222 note\n\n[1.2.3.4]:2222 ssh-rsa K\n",
       "# [1.2.3.4]:2222 note\n\n", true},
      {"CRLF lines", "[1.2.3.4]:2222 ssh-rsa K\r\nx ssh-rsa L\r\n", "x ssh-rsa L\r\n", true},
      {"last line without line feed", "x ssh-rsa L\n[1.2.3.4]:2222 ssh-rsa K", "x ssh-rsa L\n", true},
      {"a prefix of the name is another host", "[1.2.3.4]:22222 ssh-rsa K\n", "[1.2.3.4]:22222 ssh-rsa K\n", false},
      {"empty file", "", "", false},
  };
  // Texts are compared byte for byte, so the lines that stay must keep their order and their CRLF
  // endings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto edit = remove_known_host(c.in, "[1.2.3.4]:2222");
    EXPECT_EQ(edit.text, c.out);
    EXPECT_EQ(edit.removed, c.removed);
  }
  // Host names compare without regard to case.
  EXPECT_TRUE(remove_known_host("[Relay.Example]:2222 ssh-rsa K\n", "[RELAY.example]:2222").removed);
}

TEST(ForgetKnownHost, RewritesTheFileOnlyWhenSomethingIsRemoved) {
  test::TempDir dir;
  const auto file = dir.path() / "data" / "known_hosts";
  EXPECT_FALSE(forget_known_host(file, "1.2.3.4", 2222)) << "a missing file holds nothing";

  test::write_file(file, "[1.2.3.4]:2222 ssh-ed25519 KEY\n1.2.3.4 ssh-ed25519 PORT22\n");
  EXPECT_TRUE(forget_known_host(file, "1.2.3.4", 2222));
  EXPECT_EQ(test::read_file(file), "1.2.3.4 ssh-ed25519 PORT22\n");
  // The first call took the port 2222 entry, so a repeat reports false. The port 22 entry is still
  // there and goes next; the count of 1 below shows that the file itself stays.
  EXPECT_FALSE(forget_known_host(file, "1.2.3.4", 2222));
  EXPECT_TRUE(forget_known_host(file, "1.2.3.4", 22));
  EXPECT_EQ(test::read_file(file), "");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

}  // namespace
}  // namespace velmora
