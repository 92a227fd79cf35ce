/*
 * Tests the WebSocket channel's logic without a transport. Frame encoding and client-message
 * parsing are checked as plain functions. openTermSocket, wsNextFrames and applyWsMessage are
 * checked against a TermManager whose shells come from a scripted starter and whose time comes
 * from a manual clock. Each fixture test drives the fake shell through its probe (pushing output,
 * ending it, reading what was typed and each resize) and decodes the frames it gets back as JSON.
 */
#include "terminal/ws_channel.h"

#include <gtest/gtest.h>

#include "terminal/api.h"
#include "terminal/test_shell.h"

namespace vorna::terminal {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ManualClock;
using testing::ScriptedStarter;

// The parameters follow WsMessage's field order and share its defaults, so msg("ping") equals a
// message with only its type set.
WsMessage msg(std::string type, std::string data = "", int64_t cols = 0, int64_t rows = 0, int64_t seq = 0,
              bool snap = false) {
  WsMessage m;
  m.type = std::move(type);
  m.data = std::move(data);
  m.cols = cols;
  m.rows = rows;
  m.seq = seq;
  m.snap = snap;
  return m;
}

// When parsing fails it records the failure and returns an empty Json, so the caller's lookups
// fail as assertions instead of dereferencing nothing.
Json frameJson(const std::string& frame) {
  EXPECT_TRUE(frame.ends_with("\n")) << frame;
  auto j = parseJSON(frame);
  EXPECT_TRUE(j) << frame;
  return j ? *j : Json();
}

class WsChannelTest : public ::testing::Test {
 protected:
  // starter and clock are declared before terms, so both already exist when terms is built from
  // them.
  WsChannelTest() : terms(testing::scriptedOptions(starter, clock, SessionLimits{64, 32, 1000})) {}
  ScriptedStarter starter;
  ManualClock clock;
  TermManager terms;
};

TEST(WsMessages, ServerFramesLeaveEmptyKeysOutAndEscapeHtml) {
  EXPECT_EQ(wsMessageText(msg("invalid")), "{\"type\":\"invalid\"}\n");
  EXPECT_EQ(wsMessageText(msg("sid", "ab12", 0, 0, 7)), "{\"type\":\"sid\",\"data\":\"ab12\",\"seq\":7}\n");
  EXPECT_EQ(wsMessageText(msg("output", "<b>&\x1b[0m", 0, 0, 0, true)),
            "{\"type\":\"output\",\"data\":\"\\u003cb\\u003e\\u0026\\u001b[0m\",\"snap\":true}\n");
  EXPECT_EQ(wsMessageText(msg("exit", "shell 已退出")), "{\"type\":\"exit\",\"data\":\"shell 已退出\"}\n");
  // Bytes that are no UTF-8 become U+FFFD rather than breaking the frame.
  EXPECT_EQ(wsMessageText(msg("output", "a\xff")), "{\"type\":\"output\",\"data\":\"a\xef\xbf\xbd\"}\n");
}

TEST(WsMessages, ClientMessages) {
  struct Case {
    std::string text;
    WsMessage want;
  };
  const Case cases[] = {
      {R"({"type":"input","data":"ls\r"})", msg("input", "ls\r")},
      {R"({"type":"resize","cols":120,"rows":40,"extra":{"x":[1]}})", msg("resize", "", 120, 40)},
      {R"({"TYPE":"input","Data":"x"} trailing)", msg("input", "x")},
      {"null", WsMessage()},
      {R"({"type":"ping"})", msg("ping")},
  };
  for (const auto& c : cases) {
    auto m = parseWsMessage(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(*m, c.want) << c.text;
  }
  // The data alone is kMaxBodyBytes long, so the whole message is over the limit by the JSON
  // around it.
  std::string huge = R"({"type":"input","data":")" + std::string(kMaxBodyBytes, 'x') + R"("})";
  for (std::string_view bad : {std::string_view(""), std::string_view("not json"), std::string_view("[1]"),
                               std::string_view(R"({"type":5})"), std::string_view(R"({"cols":"80"})"),
                               std::string_view(huge)}) {
    // Only the first 30 bytes are printed, so a failure on the huge case stays readable.
    EXPECT_FALSE(parseWsMessage(bad)) << bad.substr(0, 30);
  }
}

TEST_F(WsChannelTest, ANewSocketGetsItsSidAndReadsFromTheStart) {
  auto o = openTermSocket(terms, "", "abc", "");
  ASSERT_TRUE(o.session);
  ASSERT_EQ(o.frames.size(), 1u);
  Json sid = frameJson(o.frames[0]);
  EXPECT_EQ(sid["type"], "sid");
  EXPECT_EQ(sid["data"], o.session->id());
  EXPECT_EQ(sid["seq"], 1);
  EXPECT_EQ(o.offset, 0);
  EXPECT_EQ(starter.probe(0)->resizes().front(), (std::pair{80, 24}));
  ASSERT_TRUE(openTermSocket(terms, "", "132", "-4").session);
  EXPECT_EQ(starter.probe(1)->resizes().front(), (std::pair{132, 24}));
}

TEST_F(WsChannelTest, UnknownSessionsAndStartFailuresCloseTheSocket) {
  // A well-formed 24-hex-digit id that no session has.
  auto gone = openTermSocket(terms, "0123456789abcdef01234567", "80", "24");
  EXPECT_FALSE(gone.session);
  ASSERT_EQ(gone.frames.size(), 1u);
  EXPECT_EQ(gone.frames[0], "{\"type\":\"invalid\"}\n");

  starter.failNext = true;
  auto failed = openTermSocket(terms, "", "", "");
  EXPECT_FALSE(failed.session);
  ASSERT_EQ(failed.frames.size(), 1u);
  EXPECT_EQ(frameJson(failed.frames[0])["data"], "启动 shell 失败: pty 启动失败: no such shell");
}

TEST_F(WsChannelTest, ReattachSendsOnePictureThenOnlyNewOutput) {
  auto first = openTermSocket(terms, "", "80", "24");
  auto probe = starter.probe(0);
  probe->push("$ echo hi\r\nhi\r\n$ ");
  // The output reaches the session asynchronously, so this polls until all 17 bytes are in (9 for
  // "$ echo hi", then 2 + 2 + 2 + 2).
  ASSERT_TRUE(eventually([&] { return first.session->offset() == 17; }));

  auto again = openTermSocket(terms, first.session->id(), "", "");
  ASSERT_EQ(again.frames.size(), 2u);
  EXPECT_EQ(frameJson(again.frames[0])["type"], "sid");
  Json snap = frameJson(again.frames[1]);
  EXPECT_EQ(snap["type"], "output");
  EXPECT_EQ(snap["snap"], true);
  // In the picture the prompt line reads "$\r\n": the trailing blank of "$ " is not carried over.
  EXPECT_TRUE(snap["data"].get<std::string>().starts_with("\x1b[2J\x1b[3J\x1b[H$ echo hi\r\nhi\r\n$\r\n"));
  EXPECT_EQ(again.offset, 17);
  // Without a size the session is resized to 80 × 24 all the same.
  EXPECT_EQ(probe->resizes().back(), (std::pair{80, 24}));

  probe->push("ls\r\n");
  auto step = wsNextFrames(terms, *again.session, again.offset, 5s);
  ASSERT_EQ(step.frames.size(), 1u);
  EXPECT_EQ(frameJson(step.frames[0])["data"], "ls\r\n");
  // 17 bytes before, plus the 4 of "ls\r\n", gives 21.
  EXPECT_EQ(step.offset, 21);
  EXPECT_FALSE(step.ended);
  // Nothing new: no frames, same offset.
  auto idle = wsNextFrames(terms, *again.session, step.offset, 0ms);
  EXPECT_TRUE(idle.frames.empty());
  EXPECT_EQ(idle.offset, 21);
}

TEST_F(WsChannelTest, TwoSocketsBothGetEveryByteAndTheEnd) {
  auto a = openTermSocket(terms, "", "", "");
  // b attaches before any output is pushed, so both sockets expect the same "onetwo".
  auto b = openTermSocket(terms, a.session->id(), "", "");
  auto probe = starter.probe(0);
  probe->push("one");
  probe->push("two");
  probe->end();
  for (auto* o : {&a, &b}) {
    std::string data;
    bool ended = false;
    int64_t at = o->offset;
    // Output may come split over several steps. Each step waits at most 2 s, the data is
    // concatenated, and the loop stops at "exit" or after ten steps.
    for (int i = 0; i < 10 && !ended; i++) {
      auto step = wsNextFrames(terms, *o->session, at, 2s);
      for (auto& f : step.frames) {
        Json j = frameJson(f);
        if (j["type"] == "output") data += j["data"].get<std::string>();
        if (j["type"] == "exit") {
          EXPECT_EQ(j["data"], "shell 已退出");
        }
      }
      at = step.offset;
      ended = step.ended;
    }
    EXPECT_EQ(data, "onetwo");
    EXPECT_TRUE(ended);
  }
}

TEST_F(WsChannelTest, AClientThatFellBehindGetsAFreshPicture) {
  auto o = openTermSocket(terms, "", "", "");
  auto probe = starter.probe(0);
  std::string all;
  // Ten lines of 7 bytes each ("lineN\r\n") make 70 bytes.
  for (int i = 0; i < 10; i++) all += "line" + std::to_string(i) + "\r\n";
  probe->push(all);
  ASSERT_TRUE(eventually([&] { return o.session->offset() == int64_t(all.size()); }));
  // Under the fixture's limits this test expects offset 0 to lie behind the retained output, so a
  // single snap frame arrives instead of the lines.
  auto step = wsNextFrames(terms, *o.session, 0, 0ms);
  ASSERT_EQ(step.frames.size(), 1u);
  Json snap = frameJson(step.frames[0]);
  EXPECT_EQ(snap["snap"], true);
  EXPECT_NE(snap["data"].get<std::string>().find("line9"), std::string::npos);
  // After the picture the client continues from the end, at 70.
  EXPECT_EQ(step.offset, int64_t(all.size()));
}

TEST_F(WsChannelTest, ClientMessagesTypeResizeAndKeepTheSessionInUse) {
  auto o = openTermSocket(terms, "", "", "");
  auto probe = starter.probe(0);
  ASSERT_TRUE(applyWsMessage(terms, *o.session, R"({"type":"input","data":"echo 中\r"})"));
  ASSERT_TRUE(applyWsMessage(terms, *o.session, R"({"type":"resize","cols":100,"rows":30})"));
  // A zero width is ignored, so the resize list holds only the initial {80, 24} and {100, 30}.
  ASSERT_TRUE(applyWsMessage(terms, *o.session, R"({"type":"resize","cols":0,"rows":30})"));
  ASSERT_TRUE(applyWsMessage(terms, *o.session, R"({"type":"hello"})"));
  EXPECT_EQ(probe->typed(), "echo 中\r");
  EXPECT_EQ(probe->resizes(), (std::vector<std::pair<int, int>>{{80, 24}, {100, 30}}));
  // Only unparsable text is an error; the unknown type "hello" above succeeded and did nothing.
  EXPECT_FALSE(applyWsMessage(terms, *o.session, "{broken"));

  // Three rounds of 1000 s each. A message arrives before each reapOnce, and the session still
  // being there afterwards shows that each message counts as use.
  for (int i = 0; i < 3; i++) {
    clock.advance(1000s);
    ASSERT_TRUE(applyWsMessage(terms, *o.session, R"({"type":"input"})"));
    terms.reapOnce();
  }
  EXPECT_EQ(terms.size(), 1u);
}

}  // namespace
}  // namespace vorna::terminal
