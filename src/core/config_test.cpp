/*
 * Tests the JSON helpers and the configuration record registry. The first two cases check the text
 * `marshalIndent` writes and the numbers `shortestNumbers` produces. The rest define two test
 * records ranked after every program record, then read and write them through `configFromJson` and
 * `configToJson`. They check member order, case-insensitive names, initial versus empty values,
 * type errors, copy independence and the registry's refusal of duplicate keys and ranks.
 */
#include "core/config.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vorna::core {
namespace {

TEST(ConfigTest, MarshalIndentEscapesLikeGo) {
  Json j = Json::object();
  j["a"] = "<b> & \xE2\x80\xA8 \xE2\x80\xA9 \"q\"";
  j["n"] = Json::array();
  j["o"] = Json::object();
  EXPECT_EQ(marshalIndent(j),
            "{\n  \"a\": \"\\u003cb\\u003e \\u0026 \\u2028 \\u2029 \\\"q\\\"\",\n  \"n\": [],\n  \"o\": {}\n}");
}

TEST(ConfigTest, ShortestNumbers) {
  // Whole-valued floats lose their fraction, 3e2 becomes 300 and -0.0 becomes 0. 2.5 is kept as it
  // is.
  Json j = Json::parse(R"({"a":1.0,"b":[2.5,3e2],"c":{"d":-0.0,"e":7}})");
  EXPECT_EQ(shortestNumbers(j).dump(), R"({"a":1,"b":[2.5,300],"c":{"d":0,"e":7}})");
}

// Records of a test subsystem, placed after every record of the program.
const ConfigRecord<NullableList<std::string>> kTestEarly{
    {"zz_test_early", 90001},
    nullableListCodec<std::string>([](const std::string& v) { return Json(v); },
                                   [](const Json& e, std::string& out) { return configStringElem(e, out, "zz_test_early"); })};
// With the list record ranked 90001 and this one 90002, both sort after every program record. A
// fresh Config gives "initial" while `Config::empty()` gives "".
const ConfigRecord<std::string> kTestLate{{"zz_test_late", 90002}, stringCodec(true), "initial", ""};

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ConfigRecordTest, MembersGoInRankOrderThenUnknownOnesAsRead) {
  Config c;
  // The input mixes unknown members, an upper-case key and a mixed-case program key, all in one
  // object.
  ASSERT_TRUE(configFromJson(Json::parse(R"({"u2":1,"ZZ_TEST_LATE":"y","u1":2,"zz_test_early":["a"],"Admin_Base_Path":"/m"})"), c));
  EXPECT_EQ(kTestLate.get(c), "y");  // names are matched without regard to case
  EXPECT_EQ(kTestEarly.get(c), (NullableList<std::string>{"a"}));
  EXPECT_EQ(c.AdminBasePath, "/m");
  // First comes the program record, then the test records by rank. Names are always written in
  // their registered lower case, and the unknown members follow in the order they were read (u2
  // before u1).
  EXPECT_EQ(keys(configToJson(c)), (std::vector<std::string>{"admin_base_path", "zz_test_early", "zz_test_late", "u2", "u1"}));
}

TEST(ConfigRecordTest, InitialResetAndAbsentValues) {
  Config fresh;
  EXPECT_EQ(kTestLate.get(fresh), "initial");
  EXPECT_TRUE(kTestEarly.get(fresh).writesNull());
  // `Config::empty()` holds "", not the initial value, and an empty string is left out when
  // written.
  EXPECT_EQ(kTestLate.get(Config::empty()), "");
  Config read;
  ASSERT_TRUE(configFromJson(Json::object(), read));
  EXPECT_EQ(kTestLate.get(read), "initial");
  // Reading an empty object changes nothing, so the result equals a default-built Config.
  EXPECT_EQ(read, fresh);
  Json j = configToJson(fresh);
  EXPECT_EQ(j["zz_test_late"], "initial");
  EXPECT_TRUE(j["zz_test_early"].is_null());
  EXPECT_FALSE(configToJson(Config::empty()).contains("zz_test_late"));  // left out while empty
}

TEST(ConfigRecordTest, AValueOfTheWrongTypeFailsTheWholeFile) {
  // The cases are a number for a string, a string for a list, a non-string list element, and a
  // wrong type for a program record. Any one of them fails the whole read.
  for (const char* text : {R"({"zz_test_late":1})", R"({"zz_test_early":"a"})", R"({"zz_test_early":[1]})",
                           R"({"admin_base_path":[]})"}) {
    Config c;
    EXPECT_FALSE(configFromJson(Json::parse(text), c)) << text;
  }
}

TEST(ConfigRecordTest, ACopyChangesAlone) {
  Config a;
  kTestLate.set(a, "a");
  // A copy is independent, so `edit()` and `operator()` on one Config must not reach the other.
  Config b = a;
  kTestEarly.edit(b).assign({"x"});
  kTestLate.edit(b) = "b";
  EXPECT_EQ(kTestLate.get(a), "a");
  EXPECT_TRUE(kTestEarly.get(a).empty());
  EXPECT_NE(a, b);
  kTestEarly.edit(a).assign({"x"});
  kTestLate(a) = "b";
  EXPECT_EQ(a, b);
}

TEST(ConfigRecordTest, AKeyOrRankTakenTwiceIsRefused) {
  using R = ConfigRecord<std::string>;
  // Keys are compared without regard to case, so this clashes with "zz_test_early".
  EXPECT_THROW(R({"ZZ_Test_Early", 90009}, stringCodec(true)), std::logic_error);
  // Rank 90001 is already held by the list record.
  EXPECT_THROW(R({"zz_other", 90001}, stringCodec(true)), std::logic_error);
  // A key already registered by a program record is refused as well.
  EXPECT_THROW(R({"admin_password", 90010}, stringCodec(true)), std::logic_error);
  std::vector<int> ranks;
  // `all()` yields the records in ascending rank order.
  for (const ConfigRecordBase* r : ConfigRecordBase::all()) ranks.push_back(r->rank());
  EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
}

}  // namespace
}  // namespace vorna::core
