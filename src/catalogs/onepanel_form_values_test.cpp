/*
 * Tests default parsing, whole-form resolution, each refusal message, the shape of random
 * credentials, and credential drawing from a caller-given source. Random values are checked by
 * their shape and by differing between draws, never by content. A counting source makes draw order
 * and credential naming checkable.
 */
#include "catalogs/onepanel_form_values.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <re2/re2.h>

namespace vorna::catalogs::onepanel {
namespace {

// The helper takes the key first, while FormFieldInput lists defaultJSON first, so the arguments
// are reordered here.
FormFieldInput field(std::string key, std::string type, std::string def = "", bool required = false, bool random = false) {
  return FormFieldInput{std::move(def), std::move(key), std::move(type), required, random};
}

// The shape randomSecret produces: 22 characters of the base64url alphabet.
bool looksLikeSecret(const std::string& v) { return RE2::FullMatch(v, "[A-Za-z0-9_-]{22}"); }

TEST(OnePanelFormValues, Defaults) {
  struct Case {
    const char* raw;
    const char* text;
    bool present;
  } cases[] = {
      {"", "", false},
      {"null", "", false},
      {" null ", "", false},
      {"\"abc\"", "abc", true},
      {"\"\"", "", true},
      {"\"a\\u00e9\\n\"", "a\xc3\xa9\n", true},
      {"8080", "8080", true},
      {"1.5", "1.5", true},
      {"1e3", "1e3", true},
      {"-0.0", "-0.0", true},
      {"123456789012345678901234567890", "123456789012345678901234567890", true},
      {"true", "true", true},
      {"false", "false", true},
  };
  for (const Case& c : cases) {
    auto got = formDefault(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(got->present, c.present) << c.raw;
    EXPECT_EQ(got->text, c.text) << c.raw;
  }
  for (const char* bad : {"[1]", "{\"a\":1}"}) {
    auto got = formDefault(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "default must be a string, number, or boolean") << bad;
  }
  // An unterminated string, a leading zero, trailing content and a misspelt literal all fail in
  // the parser.
  for (const char* broken : {"\"abc", "01", "1 2", "tru"}) EXPECT_FALSE(formDefault(broken)) << broken;
}

// One field per path: a padded key, a credential by name, by password type and by random flag, an
// upper-case type, a credential with no default at all, and near-miss names that keep their
// defaults.
TEST(OnePanelFormValues, ResolvesAWholeForm) {
  std::vector<FormFieldInput> form = {
      field("PANEL_APP_PORT_HTTP", "number", "8080", true),
      field(" MYSQL_ROOT_PASSWORD ", "text", "\"root\"", true),
      field("DB_PASSWORD", "password", "\"default\"", true),
      field("INVITE", "text", "\"x\"", false, true),
      field("SECRET_KEY_BASE", "TEXT", "\"s\""),
      field("api_token", "text"),
      field("PASSWORDLESS", "text", "\"kept\""),
      field("DBPASS", "text", "\"kept too\""),
      field("SCALE", "number", "1e3"),
      field("ENABLED", "select", "true"),
      field("OPTIONAL", "text"),
      field("PADDED", "text", "\"  a  \"", true),
      field("APP_URL", "text", "\"http://example.test\""),
  };
  auto got = ResolveFormValues(form);
  ASSERT_TRUE(got) << got.error().message();
  const FormValues& v = *got;
  EXPECT_EQ(v.at("PANEL_APP_PORT_HTTP"), "8080");
  for (const char* key : {"MYSQL_ROOT_PASSWORD", "DB_PASSWORD", "INVITE", "SECRET_KEY_BASE", "api_token"}) {
    ASSERT_TRUE(v.count(key)) << key;
    EXPECT_TRUE(looksLikeSecret(v.at(key))) << key << " = " << v.at(key);
  }
  EXPECT_EQ(v.at("PASSWORDLESS"), "kept");
  EXPECT_EQ(v.at("DBPASS"), "kept too");
  EXPECT_EQ(v.at("SCALE"), "1e3");
  EXPECT_EQ(v.at("ENABLED"), "true");
  EXPECT_EQ(v.count("OPTIONAL"), 0u);
  EXPECT_EQ(v.at("PADDED"), "  a  ");
  EXPECT_EQ(v.at("APP_URL"), "http://localhost:${VORNA_PORT}");
  // 13 fields, less OPTIONAL, which has no default and is not required.
  EXPECT_EQ(v.size(), 12u);

  // Every call draws new credentials.
  auto again = ResolveFormValues(form);
  ASSERT_TRUE(again);
  // Two draws of 16 random bytes are expected to differ.
  EXPECT_NE(again->at("MYSQL_ROOT_PASSWORD"), v.at("MYSQL_ROOT_PASSWORD"));
  EXPECT_EQ(again->at("PANEL_APP_PORT_HTTP"), "8080");

  // Without an APP_URL field none is added.
  auto none = ResolveFormValues(std::vector<FormFieldInput>{field("A", "text", "\"1\"")});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count("APP_URL"), 0u);
  auto empty = ResolveFormValues({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The "bad key" case names index 1 because the first field is valid. The "duplicate" case shows
// keys are compared after trimming.
TEST(OnePanelFormValues, Refusals) {
  struct Case {
    const char* name;
    std::vector<FormFieldInput> form;
    std::string error;
  } cases[] = {
      {"service type", {field("A", "service")}, "unsupported 1Panel form field type \"service\""},
      {"empty type", {field("A", "")}, "unsupported 1Panel form field type \"\""},
      {"type quoted as written", {field("A", " Apps\t")}, "unsupported 1Panel form field type \" Apps\\t\""},
      {"bad key", {field("A", "text", "1"), field("1A", "text", "1")}, "invalid 1Panel form field 1"},
      {"key with a dash", {field("A-B", "text", "1")}, "invalid 1Panel form field 0"},
      {"empty key", {field("  ", "text", "1")}, "invalid 1Panel form field 0"},
      {"duplicate", {field("A", "text", "1"), field(" A", "number", "2")}, "duplicate 1Panel form field A"},
      {"list default", {field("A", "text", "[1]")},
       "invalid default for 1Panel field A: default must be a string, number, or boolean"},
      {"broken default", {field("A", "text", "\"x")}, ""},
      {"NUL", {field("A", "text", "\"a\\u0000b\"")}, "1Panel field A contains an invalid character"},
      {"required empty", {field("A", "text", "\" \"", true)}, "1Panel field A has an empty default"},
      {"required absent", {field("A", "text", "", true)}, "1Panel field A has no usable default"},
      {"required null", {field("A", "number", "null", true)}, "1Panel field A has no usable default"},
  };
  for (const Case& c : cases) {
    auto got = ResolveFormValues(c.form);
    ASSERT_FALSE(got) << c.name;
    // A broken default's message comes partly from the JSON parser, so only the prefix added by
    // ResolveFormValues is checked.
    if (c.error.empty()) EXPECT_TRUE(got.error().message().starts_with("invalid default for 1Panel field A: ")) << c.name;
    else EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // A credential never fails for its default; an absent optional field can
  // come again later.
  EXPECT_TRUE(ResolveFormValues(std::vector<FormFieldInput>{field("PASSWORD", "password", "\"\"", true)}));
  // The first "A" has no default and is skipped, so the second is not a duplicate.
  auto later = ResolveFormValues(std::vector<FormFieldInput>{field("A", "text"), field("A", "text", "\"2\"")});
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->at("A"), "2");
}

// 64 draws must all be well-formed and distinct.
TEST(OnePanelFormValues, RandomSecrets) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto s = randomSecret();
    ASSERT_TRUE(s);
    EXPECT_TRUE(looksLikeSecret(*s)) << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The counter shows credentials are drawn in form order: DB_PASSWORD by name, ADMIN by type, SEED
// and APP_URL by flag. PORT and NAME draw nothing.
TEST(OnePanelFormValues, CredentialsCanBeNamedAndDrawnFromAGivenSource) {
  std::vector<FormFieldInput> form = {
      field("PORT", "number", "8080"),          field("DB_PASSWORD", "text", "\"x\""),
      field("ADMIN", "password", "\"admin\""), field("SEED", "text", "", false, true),
      field("APP_URL", "text", "", false, true), field("NAME", "text", "\"n\""),
  };
  int drawn = 0;
  // Pre-filled to show the list is cleared, not appended to.
  std::vector<std::string> keys = {"stale"};
  auto got = ResolveFormValues(
      form, [&]() -> Result<std::string> { return "stand-in-" + std::to_string(++drawn); }, &keys);
  ASSERT_TRUE(got) << got.error().message();
  // APP_URL drew the fourth value, but it is overwritten and left out of the list.
  EXPECT_EQ(keys, (std::vector<std::string>{"DB_PASSWORD", "ADMIN", "SEED"}));  // APP_URL is rewritten
  EXPECT_EQ(got->at("DB_PASSWORD"), "stand-in-1");
  EXPECT_EQ(got->at("ADMIN"), "stand-in-2");
  EXPECT_EQ(got->at("SEED"), "stand-in-3");
  EXPECT_EQ(got->at("APP_URL"), "http://localhost:${VORNA_PORT}");
  EXPECT_EQ(got->at("PORT"), "8080");

  // DB_PASSWORD is the first credential, so the source's error is returned unchanged at that
  // field.
  auto failing = ResolveFormValues(form, []() -> Result<std::string> { return fail("no entropy"); }, nullptr);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "no entropy");
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
