/*
 * Checks the HTTP polling calls against a TermManager whose shells are scripted and whose idle
 * clock is moved by hand. Output, exits, typed bytes and resizes can then be driven and inspected
 * through each shell's probe. The fixture builds the manager from the starter and clock, and each
 * test opens sessions through termHTTPOpen before polling, typing, resizing, closing or listing
 * them. Probes are indexed in the order shells start.
 */
#include "terminal/polling.h"

#include <gtest/gtest.h>

#include <thread>

#include "terminal/test_shell.h"

namespace vorna::terminal {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ManualClock;
using testing::ScriptedStarter;

class PollingTest : public ::testing::Test {
 protected:
  // starter and clock are declared before terms, so they are constructed before the manager that
  // is given them.
  PollingTest() : terms(testing::scriptedOptions(starter, clock, SessionLimits{64, 32, 1000})) {}
  // Opens a new session and returns its sid.
  std::string open(std::string_view body = "") {
    auto r = termHTTPOpen(terms, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? (*r)["sid"].get<std::string>() : "";
  }
  void expectError(const Result<Json>& r, int status, std::string_view msg) {
    ASSERT_FALSE(r);
    EXPECT_EQ(httpStatusOf(r.error()), status);
    EXPECT_EQ(r.error().message(), msg);
  }

  ScriptedStarter starter;
  ManualClock clock;
  TermManager terms;
};

TEST_F(PollingTest, OpenWithAnEmptyOrBrokenBodyStartsAnEightyByTwentyFourSession) {
  for (std::string_view body : {"", "  \r\n", "not json", "{\"cols\":", "[1,2]"}) {
    // The probe count before the call gives the index of the shell this call starts and the seq it
    // should get.
    size_t before = starter.probes.size();
    auto r = termHTTPOpen(terms, body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ((*r)["offset"], 0);
    EXPECT_EQ((*r)["snapshot"], "");
    EXPECT_EQ((*r)["sid"].get<std::string>().size(), 24u);
    EXPECT_EQ((*r)["seq"], int64_t(before + 1));
    // A body that gives no size leaves the shell's first recorded size at 80 by 24.
    EXPECT_EQ(starter.probe(before)->resizes().front(), (std::pair{80, 24})) << body;
  }
  // Members that decode count even when another one does not.
  ASSERT_TRUE(termHTTPOpen(terms, R"({"cols":"abc","rows":30})"));
  // cols fails to decode and keeps its default, while rows still reads 30.
  EXPECT_EQ(starter.probes.back()->resizes().front(), (std::pair{80, 30}));
  // Member names match regardless of case, and unknown members are ignored.
  ASSERT_TRUE(termHTTPOpen(terms, R"({"COLS":120,"rows":40,"extra":[1]})"));
  EXPECT_EQ(starter.probes.back()->resizes().front(), (std::pair{120, 40}));
}

TEST_F(PollingTest, OpenFailuresAnswerWithTheirTexts) {
  expectError(termHTTPOpen(terms, R"({"sid":"0123456789abcdef01234567"})"), 404, "会话不存在或已回收");
  starter.failNext = true;
  // The answer is the fixed prefix followed by the starter's own error text.
  expectError(termHTTPOpen(terms, "{}"), 500, "启动 shell 失败: pty 启动失败: no such shell");
}

TEST_F(PollingTest, OpenWithASidReattachesWithASnapshotAndResizes) {
  std::string sid = open();
  auto probe = starter.probe(0);
  probe->push("$ echo hi\r\nhi\r\n$ ");
  // 17 is the length of the pushed text: 9 + 2 + 2 + 2 + 2 bytes.
  ASSERT_TRUE(eventually([&] { return terms.get(sid)->offset() == 17; }));
  auto r = termHTTPOpen(terms, R"({"sid":")" + sid + R"(","cols":100,"rows":30})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sid"], sid);
  EXPECT_EQ((*r)["seq"], 1);
  EXPECT_EQ((*r)["offset"], 17);
  // Grown by six rows without scrollback: six empty rows on top.
  EXPECT_TRUE((*r)["snapshot"].get<std::string>().starts_with("\r\n\r\n\r\n\r\n\r\n\r\n"
                                                              "$ echo hi\r\nhi\r\n$\r\n"))
      << (*r)["snapshot"];
  // The cursor ends on row 9, column 3: six empty rows, then the third pushed line, just after "$
  // ".
  EXPECT_TRUE((*r)["snapshot"].get<std::string>().ends_with("\x1b[9;3H"));
  EXPECT_EQ(probe->resizes().back(), (std::pair{100, 30}));
  // Without a size nothing is resized.
  ASSERT_TRUE(termHTTPOpen(terms, R"({"sid":")" + sid + R"("})"));
  EXPECT_EQ(probe->resizes().size(), 2u);
}

TEST_F(PollingTest, PollReadsByOffsetWithoutWaiting) {
  std::string sid = open();
  auto probe = starter.probe(0);
  probe->push("hello world");
  ASSERT_TRUE(eventually([&] { return terms.get(sid)->offset() == 11; }));
  struct Case {
    std::string since;
    std::string data;
    int64_t offset;
  };
  // From 11 bytes of output, malformed, negative or overflowing offsets read from the start. An
  // offset past the end, like 500, reads nothing but still reports 11.
  const Case cases[] = {
      {"0", "hello world", 11}, {"", "hello world", 11},  {"abc", "hello world", 11},
      {"6", "world", 11},       {"+6", "world", 11},      {"11", "", 11},
      {"-5", "hello world", 11}, {"99999999999999999999", "hello world", 11},
      {"500", "", 11},          {"1e3", "hello world", 11},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = termHTTPPoll(terms, sid, c.since);
    ASSERT_TRUE(r) << c.since;
    // A one-second bound on the call, which fails if the poll waited for output.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ((*r)["data"], c.data) << c.since;
    EXPECT_EQ((*r)["offset"], c.offset) << c.since;
    EXPECT_EQ((*r)["exited"], false) << c.since;
  }
  expectError(termHTTPPoll(terms, "nope", "0"), 404, "会话不存在或已关闭");
  expectError(termHTTPPoll(terms, "", "0"), 404, "会话不存在或已关闭");
}

TEST_F(PollingTest, OffsetsStayRightAfterTheBufferTrims) {
  std::string sid = open();
  auto probe = starter.probe(0);
  std::string all;
  int64_t at = 0;
  std::string seen;
  // The chunks "<0>" to "<19>" total 10 × 3 + 10 × 4 = 70 bytes, more than the 64 a session keeps.
  // Every byte is seen only because the client polls after each chunk.
  for (int i = 0; i < 20; i++) {
    std::string chunk = "<" + std::to_string(i) + ">";
    all += chunk;
    probe->push(chunk);
    ASSERT_TRUE(eventually([&] { return terms.get(sid)->offset() == int64_t(all.size()); }));
    auto r = termHTTPPoll(terms, sid, std::to_string(at));
    ASSERT_TRUE(r);
    seen += (*r)["data"].get<std::string>();
    at = (*r)["offset"].get<int64_t>();
  }
  // A client that keeps polling sees every byte once, though the session
  // only retains the last 32..64 bytes.
  EXPECT_EQ(seen, all);
  EXPECT_EQ(at, int64_t(all.size()));
  auto list = termHTTPList(terms);
  // The listed offset counts every byte produced, 70, not what is still retained.
  EXPECT_EQ(list["sessions"][0]["offset"], int64_t(all.size()));
}

TEST_F(PollingTest, AnExitedSessionReportsItsLastOutputThenNothing) {
  std::string sid = open();
  auto probe = starter.probe(0);
  probe->push("last words");
  probe->end();
  ASSERT_TRUE(eventually([&] { return terms.get(sid)->exited(); }));
  auto first = termHTTPPoll(terms, sid, "0");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["data"], "last words");
  EXPECT_EQ((*first)["exited"], true);
  // Polling again from the returned offset finds nothing new but still reports the exit.
  auto second = termHTTPPoll(terms, sid, std::to_string((*first)["offset"].get<int64_t>()));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["data"], "");
  EXPECT_EQ((*second)["exited"], true);
}

TEST_F(PollingTest, InputAndResize) {
  std::string sid = open();
  auto probe = starter.probe(0);
  ASSERT_TRUE(termHTTPInput(terms, R"({"sid":")" + sid + R"(","data":"ls -l\r"})"));
  ASSERT_TRUE(termHTTPInput(terms, R"({"sid":")" + sid + R"("})"));  // nothing to type
  ASSERT_TRUE(termHTTPInput(terms, R"({"sid":")" + sid + R"(","data":"\u0015中"})"));
  EXPECT_EQ(probe->typed(), "ls -l\r\x15中");
  auto ok = termHTTPResize(terms, R"({"sid":")" + sid + R"(","cols":120,"rows":50})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  ASSERT_TRUE(termHTTPResize(terms, R"({"sid":")" + sid + R"(","cols":0,"rows":50})"));
  ASSERT_TRUE(termHTTPResize(terms, R"({"sid":")" + sid + R"(","cols":2000000000,"rows":50})"));
  // A zero column count records no resize, and 2000000000 columns are recorded as 1000.
  EXPECT_EQ(probe->resizes(), (std::vector<std::pair<int, int>>{{80, 24}, {120, 50}, {1000, 50}}));

  // Bodies over 1 MiB are cut and then fail to decode.
  std::string huge = R"({"sid":")" + sid + R"(","data":")" + std::string(kMaxBodyBytes, 'x') + R"("})";
  expectError(termHTTPInput(terms, huge), 400, "请求格式错误");
  // Text that is not JSON, a cut object, an array, a string and a sid of the wrong type all fail
  // in the decoder before any lookup.
  for (std::string_view bad : {"not json", "{\"sid\":", "[]", "\"text\"", "{\"sid\":5}"}) {
    expectError(termHTTPInput(terms, bad), 400, "请求格式错误");
    expectError(termHTTPResize(terms, bad), 400, "请求格式错误");
  }
  expectError(termHTTPInput(terms, R"({"sid":"gone","data":"x"})"), 404, "会话不存在或已关闭");
  expectError(termHTTPResize(terms, R"({"sid":"gone","cols":1,"rows":1})"), 404, "会话不存在或已关闭");
  expectError(termHTTPInput(terms, ""), 404, "会话不存在或已关闭");
  // The typed bytes are unchanged, so none of the failed calls reached the shell.
  EXPECT_EQ(probe->typed(), "ls -l\r\x15中");
}

TEST_F(PollingTest, DeeplyNestedBodiesAreRefusedOrIgnoredWithoutHarm) {
  std::string sid = open();
  std::string deep = std::string(500000, '[') + std::string(500000, ']');
  expectError(termHTTPInput(terms, deep), 400, "请求格式错误");
  // A deep member the channel does not even read is refused the same way:
  // no body is walked past the nesting bound.
  std::string nested = R"({"sid":")" + sid + R"(","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  expectError(termHTTPInput(terms, nested), 400, "请求格式错误");
  EXPECT_TRUE(termHTTPInput(terms, R"({"sid":")" + sid + R"(","x":[[[]]]})"));
}

TEST_F(PollingTest, CloseAlwaysSucceedsAndEndsTheSession) {
  std::string a = open();
  std::string b = open();
  // The reference taken before the close lets the test watch the session end after the manager has
  // dropped it.
  auto reader = terms.get(a);
  // None of these bodies names a live session, so nothing is removed, yet each answers null.
  for (std::string_view body : {"", "garbage", R"({"sid":"unknown"})", R"({"sid":""})"}) {
    EXPECT_TRUE(termHTTPClose(terms, body).is_null());
  }
  EXPECT_EQ(terms.size(), 2u);
  EXPECT_TRUE(termHTTPClose(terms, R"({"sid":")" + a + R"("})").is_null());
  EXPECT_EQ(terms.size(), 1u);
  EXPECT_TRUE(eventually([&] { return reader->exited(); }));
  EXPECT_TRUE(starter.probe(0)->wasHungUp());
  expectError(termHTTPPoll(terms, a, "0"), 404, "会话不存在或已关闭");
  auto list = termHTTPList(terms);
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["sid"], b);
  // Members appear in the order termHTTPList adds them, and seq is 2 because b was the second
  // session started.
  EXPECT_EQ(dumpCompact(list["sessions"][0]), R"({"sid":")" + b + R"(","seq":2,"exited":false,"offset":0})");
}

TEST_F(PollingTest, ListOfNoSessionsIsAnEmptyArray) {
  EXPECT_EQ(dumpCompact(termHTTPList(terms)), R"({"sessions":[]})");
}

TEST_F(PollingTest, CallsNamingASessionRefreshItsIdleClock) {
  std::string sid = open();
  for (int i = 0; i < 5; i++) {
    // Each poll after 1000 s resets the idle time, so the reaper keeps the session through 5000 s
    // in all.
    clock.advance(1000s);
    ASSERT_TRUE(termHTTPPoll(terms, sid, "0"));
    terms.reapOnce();
  }
  EXPECT_EQ(terms.size(), 1u);
  // 1801 s without a call is past the idle limit, while 1000 s between polls was not.
  clock.advance(1801s);
  terms.reapOnce();
  EXPECT_EQ(terms.size(), 0u);
}

TEST(PollOffset, ParsesSignedDecimalIntegersOnly) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},   {"42", 42},   {"+42", 42},  {"-42", -42}, {"", 0},       {"abc", 0},
      {"4x", 0},  {" 4", 0},    {"+-4", 0},   {"--4", 0},   {"0x10", 0},   {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePollOffset(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorna::terminal
