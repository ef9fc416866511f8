// Rows to answers and updates to rows, field by name.
#include "api/row_mapping.hpp"

#include <gtest/gtest.h>

#include "schemas/server.hpp"
#include "security/secret.hpp"
#include "storage/models/server.hpp"

namespace velmora::api {
namespace {

// Checks copying between a database row and an API schema by field name, in both directions: a row
// into an answer with copied_by_name, and a partial update onto a row with apply_patch. An update
// field holds a sent flag and an optional value, so a field left out, one sent as null and one
// sent with a value are three different cases. Secrets take no part in either direction, and the
// compile-time assertions at the end hold the clear and sealed types apart.
TEST(RowMapping, CopiesColumnsByNameAndLeavesTheRest) {
  Server s;
  s.id = 9;
  s.customer_id = 3;
  s.name = "东京-1";
  s.ip = "192.0.2.1";
  s.ssh_port = 2222;
  s.ssh_password = SealedSecret("token");
  s.status = ServerStatus::ONLINE;
  s.last_check = DateTime::parse_db("2024-01-31 10:00:00.000000");
  auto out = copied_by_name<Server, schema::ServerResponse>(s);
  EXPECT_EQ(out.id, 9);
  EXPECT_EQ(out.customer_id, 3);
  EXPECT_EQ(out.name, "东京-1");
  EXPECT_EQ(out.ssh_port, 2222);
  EXPECT_EQ(out.status, ServerStatus::ONLINE);
  EXPECT_EQ(out.last_check, s.last_check);
  EXPECT_EQ(out.customer_name, std::nullopt) << "no column of that name";
  EXPECT_EQ(out.node_count, 0);
  // Searches the whole serialised answer, so the sealed token would be noticed under whatever
  // field name it appeared.
  EXPECT_EQ(schema::to_json(out).dump().find("token"), std::string::npos);
}

TEST(RowMapping, PatchAppliesOnlyNamedFields) {
  Server s;
  s.name = "old";
  s.region = "HK";
  s.ssh_password = SealedSecret("kept");
  schema::ServerUpdate u;
  u.region = {true, std::nullopt};  // sent as null: cleared
  u.ssh_port = {true, 2200};
  u.ssh_password = {true, "clear text"};  // secrets never travel by name
  apply_patch(u, s);
  EXPECT_EQ(s.name, "old");
  EXPECT_EQ(s.region, std::nullopt);
  EXPECT_EQ(s.ssh_port, 2200);
  EXPECT_EQ(s.ssh_password.token(), "kept");
}

TEST(RowMapping, NullForARequiredColumnFailsLikeTheDatabase) {
  Server s;
  schema::ServerUpdate u;
  // Sent flag set and no value: an explicit null. apply_patch throws before any SQL runs, with the
  // table and column in the text.
  u.ip = {true, std::nullopt};
  try {
    apply_patch(u, s);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: servers.ip");
  }
}

// The two forms of a secret never mix without seal() or unseal().
static_assert(!std::is_convertible_v<ClearSecret, SealedSecret>);
static_assert(!std::is_convertible_v<SealedSecret, ClearSecret>);
static_assert(!std::is_convertible_v<std::string, ClearSecret>);
static_assert(!std::is_convertible_v<ClearSecret, std::string>);
static_assert(!std::is_assignable_v<SealedSecret&, ClearSecret>);
static_assert(!std::is_assignable_v<decltype(Server::ssh_password)&, std::string>);

}  // namespace
}  // namespace velmora::api
