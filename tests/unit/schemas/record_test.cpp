/*
 * Defines a sample record with text, enum, integer, time, flag, patch and list fields, then checks
 * reading it from JSON, the problems reported and writing it back. The sample's field table drives
 * both directions: parsing fills the members and collects problems by it, and writing follows its
 * order.
 */
#include "schemas/record.hpp"

#include <gtest/gtest.h>

namespace velmora::schema {
namespace {

struct Sample {
  std::string name;
  std::optional<std::string> contact;
  // The initialisers here and below are what a field keeps when the input leaves it out.
  CustomerType kind = CustomerType::LIVE;
  std::int64_t port = 22;
  std::optional<DateTime> expire_at;
  bool flag = false;
  // Keeps absent and null apart: set is false when the key is missing, and true with an empty
  // value when the key is null.
  Patch<std::optional<std::string>> remark;
  std::vector<std::int64_t> ids;
  // The limits are inclusive: port takes 1 and 65535 but neither 0 nor 65536. Reordering the
  // entries would change the JSON written by to_json.
  static constexpr auto fields() {
    using R = Sample;
    return std::tuple{req("name", &R::name).min_length(1).max_length(5), opt("contact", &R::contact).max_length(3),
                      opt("kind", &R::kind), opt("port", &R::port).ge(1).le(65535), opt("expire_at", &R::expire_at),
                      opt("flag", &R::flag), opt("remark", &R::remark), opt("ids", &R::ids).max_length(2)};
  }
};

struct Outcome {
  Sample value;
  OJson errors;
};

// Takes valid JSON only, as the text is parsed before the record code sees it. Problems come back
// beside the value, which then may be only partly filled.
Outcome parse(const std::string& text) {
  Errors errs;
  Sample s = parse_record<Sample>(Json::parse(text), OJson::array({"body"}), errs);
  return {s, errs.entries()};
}

TEST(Record, AcceptsAndKeepsDefaults) {
  // The name has 5 characters, exactly the maximum, but 9 bytes. Text is converted for the port
  // and the flag, and the unknown key is ignored.
  auto o = parse(R"({"name":"名字abc","port":"443","expire_at":"2025-01-31T10:00:00+08:00","flag":"yes","unknown":1})");
  ASSERT_TRUE(o.errors.empty()) << o.errors.dump();
  EXPECT_EQ(o.value.name, "名字abc") << "lengths count characters, not bytes";
  EXPECT_EQ(o.value.port, 443);
  EXPECT_EQ(o.value.kind, CustomerType::LIVE);
  EXPECT_FALSE(o.value.contact);
  // The offset is dropped and the clock time kept; 10:00 is not converted to 02:00 UTC.
  EXPECT_EQ(o.value.expire_at->to_iso(), "2025-01-31T10:00:00");
  EXPECT_TRUE(o.value.flag);
  EXPECT_FALSE(o.value.remark.set) << "absent";

  auto nulls = parse(R"({"name":"a","contact":null,"remark":null,"expire_at":null})");
  ASSERT_TRUE(nulls.errors.empty()) << nulls.errors.dump();
  EXPECT_TRUE(nulls.value.remark.set);
  EXPECT_FALSE(nulls.value.remark.value) << "null, not absent";
}

TEST(Record, ReportsEveryProblemWithItsPlace) {
  struct Case {
    const char* body;
    const char* type;
    OJson loc;
  };
  // Each body breaks one rule. A default covers only an absent key, so null for kind is still an
  // error, and true is not accepted as an integer. A bad list element adds its index to the
  // location.
  const Case cases[] = {
      {R"({})", "missing", {"body", "name"}},
      {R"({"name":""})", "string_too_short", {"body", "name"}},
      {R"({"name":"abcdef"})", "string_too_long", {"body", "name"}},
      {R"({"name":null})", "string_type", {"body", "name"}},
      {R"({"name":5})", "string_type", {"body", "name"}},
      {R"({"name":"a","contact":"abcd"})", "string_too_long", {"body", "contact"}},
      {R"({"name":"a","kind":"LIVE"})", "enum", {"body", "kind"}},
      {R"({"name":"a","kind":null})", "enum", {"body", "kind"}},
      {R"({"name":"a","port":0})", "greater_than_equal", {"body", "port"}},
      {R"({"name":"a","port":65536})", "less_than_equal", {"body", "port"}},
      {R"({"name":"a","port":1.5})", "int_from_float", {"body", "port"}},
      {R"({"name":"a","port":"x"})", "int_parsing", {"body", "port"}},
      {R"({"name":"a","port":true})", "int_type", {"body", "port"}},
      {R"({"name":"a","port":99999999999999999999})", "int_parsing_size", {"body", "port"}},
      {R"({"name":"a","expire_at":"31/01/2025"})", "datetime_from_date_parsing", {"body", "expire_at"}},
      {R"({"name":"a","flag":"perhaps"})", "bool_parsing", {"body", "flag"}},
      {R"({"name":"a","ids":[1,"x"]})", "int_parsing", {"body", "ids", 1}},
      {R"({"name":"a","ids":[1,2,3]})", "too_long", {"body", "ids"}},
      {R"({"name":"a","ids":5})", "list_type", {"body", "ids"}},
      {R"([])", "model_attributes_type", {"body"}},
  };
  for (const Case& c : cases) {
    auto o = parse(c.body);
    ASSERT_EQ(o.errors.size(), 1u) << c.body << " " << o.errors.dump();
    EXPECT_EQ(o.errors[0]["type"], c.type) << c.body;
    EXPECT_EQ(o.errors[0]["loc"], c.loc) << c.body;
    EXPECT_TRUE(o.errors[0]["msg"].is_string());
  }
  // Parsing goes on after a problem: name, port and kind are each reported.
  EXPECT_EQ(parse(R"({"name":"","port":0,"kind":"x"})").errors.size(), 3u);
  EXPECT_EQ(parse(R"({"name":"a","kind":"x"})").errors[0]["msg"], "Input should be 'live', 'short_video' or 'other'");
}

TEST(Record, WritesAnswersInFieldOrder) {
  Sample s;
  s.name = "n";
  // A fraction of .25 is written with six digits, as .250000.
  s.expire_at = DateTime::parse_iso("2025-01-31T10:00:00.25");
  s.kind = CustomerType::SHORT_VIDEO;
  s.ids = {1, 2};
  // An unset patch and an empty optional both come out as null, so the output no longer tells
  // absent from null.
  EXPECT_EQ(to_json(s).dump(),
            R"({"name":"n","contact":null,"kind":"short_video","port":22,"expire_at":"2025-01-31T10:00:00.250000",)"
            R"("flag":false,"remark":null,"ids":[1,2]})");
}

}  // namespace
}  // namespace velmora::schema
