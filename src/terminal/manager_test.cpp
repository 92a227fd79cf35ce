#include "terminal/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "terminal/test_shell.h"

namespace vorna::terminal {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ManualClock;
using testing::ScriptedStarter;

// Reads everything a session has until `want` bytes have come (bounded).
std::string readAll(TermSession& s, int64_t& offset, size_t want) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    auto r = s.readSince(offset, 100ms);
    got += r.data;
    offset = r.offset;
  }
  return got;
}

class TermManagerTest : public ::testing::Test {
 protected:
  TermManagerOptions options(SessionLimits limits = {}) { return testing::scriptedOptions(starter, clock, limits); }
  ScriptedStarter starter;
  ManualClock clock;
};

TEST_F(TermManagerTest, CreateNormalisesAndClampsTheSize) {
  TermManager terms(options());
  auto a = terms.create(0, -5);
  ASSERT_TRUE(a);
  EXPECT_EQ(starter.probe(0)->resizes().front(), (std::pair{80, 24}));
  // The screen model has the same size: 24 rows.
  std::string empty24;
  for (int i = 0; i < 23; i++) empty24 += "\r\n";
  EXPECT_EQ((*a)->attach().snapshot, empty24 + "\x1b[1;1H");
  ASSERT_TRUE(terms.create(100000000, 2000000000));
  EXPECT_EQ(starter.probe(1)->resizes().front(), (std::pair{1000, 500}));
  ASSERT_TRUE(terms.create(132, 43));
  EXPECT_EQ(starter.probe(2)->resizes().front(), (std::pair{132, 43}));
}

TEST_F(TermManagerTest, CreationNumbersCountSuccessfulStartsOnly) {
  TermManager terms(options());
  auto a = terms.create(80, 24);
  auto b = terms.create(80, 24);
  starter.failNext = true;
  auto failed = terms.create(80, 24);
  auto c = terms.create(80, 24);
  ASSERT_TRUE(a && b && c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pty 启动失败: no such shell");
  EXPECT_EQ((*a)->seq(), 1);
  EXPECT_EQ((*b)->seq(), 2);
  EXPECT_EQ((*c)->seq(), 3);
  EXPECT_EQ((*a)->id().size(), 24u);
  EXPECT_EQ((*a)->id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*a)->id(), (*b)->id());
}

TEST_F(TermManagerTest, ListIsInCreationOrderAndRemoveOfUnknownIdsDoesNothing) {
  TermManager terms(options());
  EXPECT_TRUE(terms.list().empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back((*terms.create(80, 24))->id());
  starter.probe(1)->push("hello");
  ASSERT_TRUE(eventually([&] { return terms.get(ids[1])->offset() == 5; }));
  terms.remove("no-such-session");
  auto list = terms.list();
  ASSERT_EQ(list.size(), 5u);
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ(list[i].sid, ids[i]);
    EXPECT_EQ(list[i].seq, int64_t(i + 1));
    EXPECT_FALSE(list[i].exited);
  }
  EXPECT_EQ(list[1].offset, 5);
  EXPECT_EQ(terms.get("no-such-session"), nullptr);
}

TEST_F(TermManagerTest, ReadSinceWaitsOnlyUntilOutputOrTheEnd) {
  TermManager terms(options());
  auto s = *terms.create(80, 24);
  auto probe = starter.probe(0);

  // Nothing new: a zero wait answers at once with the same offset.
  auto none = s->readSince(0, 0ms);
  EXPECT_EQ(none.data, "");
  EXPECT_EQ(none.offset, 0);
  EXPECT_FALSE(none.exited);

  auto waiting = std::async(std::launch::async, [&] { return s->readSince(0, 30s); });
  std::this_thread::sleep_for(20ms);
  probe->push("abc");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto got = waiting.get();
  EXPECT_EQ(got.data, "abc");
  EXPECT_EQ(got.offset, 3);

  auto ending = std::async(std::launch::async, [&] { return s->readSince(3, 30s); });
  std::this_thread::sleep_for(20ms);
  terms.remove(s->id());
  ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
  auto end = ending.get();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.offset, 3);
  EXPECT_TRUE(probe->wasHungUp());
  ASSERT_TRUE(eventually([&] { return probe->closeCount() > 0; }));
  // An exited session answers at once, from any offset.
  auto after = s->readSince(3, 0ms);
  EXPECT_TRUE(after.exited);
  EXPECT_EQ(s->readSince(0, 30s).data, "abc");
}

TEST_F(TermManagerTest, OffsetsStayAbsoluteAcrossTrims) {
  TermManager terms(options(SessionLimits{64, 32, 1000}));
  auto s = *terms.create(80, 24);
  auto probe = starter.probe(0);
  std::string all;
  for (int i = 0; i < 10; i++) {
    std::string chunk = "chunk" + std::to_string(i) + "-------\r\n";  // 15 or 16 bytes
    all += chunk;
    probe->push(chunk);
  }
  ASSERT_TRUE(eventually([&] { return s->offset() == int64_t(all.size()); }));
  EXPECT_EQ(terms.list()[0].offset, int64_t(all.size()));
  // A reader that kept up continues where it was.
  int64_t at = int64_t(all.size()) - 10;
  EXPECT_EQ(s->readSince(at, 0ms).data, all.substr(size_t(at)));
  // One that fell behind (or sent a negative offset) gets the oldest
  // retained byte on, flagged.
  for (int64_t stale : {int64_t(0), int64_t(-7), int64_t(5)}) {
    auto r = s->readSince(stale, 0ms);
    EXPECT_TRUE(r.gap) << stale;
    EXPECT_EQ(r.offset, int64_t(all.size()));
    EXPECT_EQ(r.data, all.substr(all.size() - r.data.size())) << stale;
    EXPECT_LE(r.data.size(), 64u);
  }
  // An offset from the future: no data, the end.
  auto future = s->readSince(int64_t(all.size()) + 100, 30s);
  EXPECT_EQ(future.data, "");
  EXPECT_EQ(future.offset, int64_t(all.size()));
}

TEST_F(TermManagerTest, AttachGivesThePictureAndTheOffsetWithoutGapOrRepeat) {
  TermManager terms(options());
  auto s = *terms.create(80, 24);
  auto probe = starter.probe(0);
  probe->push("$ ls\r\nfile\r\n$ x\x1b[3");  // ends inside a colour sequence
  ASSERT_TRUE(eventually([&] { return s->offset() == 18; }));
  auto a = s->attach();
  EXPECT_TRUE(a.snapshot.starts_with("$ ls\r\nfile\r\n$ x\r\n")) << a.snapshot;
  EXPECT_EQ(a.offset, 15);  // the cut-off sequence is not in the picture
  probe->push("1mred\r\n");
  ASSERT_TRUE(eventually([&] { return s->offset() == 25; }));
  int64_t at = a.offset;
  EXPECT_EQ(readAll(*s, at, 10), "\x1b[31mred\r\n");
  // The next picture draws the sequence as a colour, not as text.
  auto b = s->attach();
  EXPECT_TRUE(b.snapshot.starts_with("$ ls\r\nfile\r\n$ xred\r\n")) << b.snapshot;
  EXPECT_EQ(b.offset, 25);
}

TEST_F(TermManagerTest, TheScreenIsRebuiltAfterATrimOutrunsIt) {
  TermManager terms(options(SessionLimits{64, 32, 1000}));
  auto s = *terms.create(20, 5);
  auto probe = starter.probe(0);
  probe->push("old-text\r\n");
  ASSERT_TRUE(eventually([&] { return s->offset() == 10; }));
  (void)s->attach();  // the model has seen "old-text"
  std::string filler;
  for (int i = 0; i < 8; i++) filler += "line" + std::to_string(i) + "\r\n";
  probe->push(filler + "\x1b[2J\x1b[Hnew");
  ASSERT_TRUE(eventually([&] { return s->offset() == int64_t(10 + filler.size() + 10); }));
  auto a = s->attach();
  EXPECT_TRUE(a.snapshot.starts_with("new")) << a.snapshot;
  EXPECT_EQ(a.snapshot.find("old-text"), std::string::npos);
}

TEST_F(TermManagerTest, StringsAndTheAlternateScreenSurviveTrims) {
  // Output much longer than what is retained (64 bytes): the picture must
  // not start again in the middle of what the trim cut away.
  struct Case {
    std::vector<std::string> pushes;
    std::string picture;  // how the snapshot begins
  };
  const std::string q(40, '6');
  const Case cases[] = {
      {{"$ \x1bP+q", q, q, q, q, "\x1b\\ok"}, "$ ok\r\n"},
      {{"$ \x1b]0;", q, q, q, "\x07ok"}, "$ ok\r\n"},
      {{"$ vim\r\n\x1b[?1049h", "~\r\n" + q, q, q, "\x1b[?1049l$ "}, "$ vim\r\n$\r\n"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    TermManager terms(options(SessionLimits{64, 32, 1000}));
    auto s = *terms.create(20, 5);
    auto probe = starter.probe(i);
    size_t total = 0;
    for (const auto& p : cases[i].pushes) {
      probe->push(p);
      total += p.size();
      ASSERT_TRUE(eventually([&] { return s->offset() == int64_t(total); }));
    }
    auto a = s->attach();
    EXPECT_TRUE(a.snapshot.starts_with(cases[i].picture)) << i << ": " << ::testing::PrintToString(a.snapshot);
    EXPECT_EQ(a.snapshot.find('6'), std::string::npos) << i;
    EXPECT_EQ(a.offset, int64_t(total));
  }

  // A picture taken while such a string is still open says so at its end:
  // the rest, read from its offset, continues that string.
  TermManager terms(options(SessionLimits{64, 32, 1000}));
  auto s = *terms.create(20, 5);
  auto probe = starter.probe(std::size(cases));
  probe->push("$ \x1bP+q");
  probe->push(q + q);
  ASSERT_TRUE(eventually([&] { return s->offset() == int64_t(6 + 2 * q.size()); }));
  auto a = s->attach();
  EXPECT_TRUE(a.snapshot.ends_with("\x1b[1;3H\x1bP")) << ::testing::PrintToString(a.snapshot);
  EXPECT_EQ(a.offset, int64_t(6 + 2 * q.size()));
}

TEST_F(TermManagerTest, ResizeLaysOutEarlierOutputAtTheOldSize) {
  TermManager terms(options());
  auto s = *terms.create(80, 24);
  auto probe = starter.probe(0);
  probe->push(std::string(100, 'a'));
  ASSERT_TRUE(eventually([&] { return s->offset() == 100; }));
  s->resize(40, 24);
  s->resize(0, 10);   // ignored
  s->resize(-3, -3);  // ignored
  s->resize(100000000, 24);
  EXPECT_EQ(probe->resizes(), (std::vector<std::pair<int, int>>{{80, 24}, {40, 24}, {1000, 24}}));
  auto snap = s->attach().snapshot;
  // At 80 columns the text took two rows; cut to 40 they keep 40 and 20.
  EXPECT_TRUE(snap.starts_with(std::string(40, 'a') + "\r\n" + std::string(20, 'a') + "\r\n")) << snap;
}

TEST_F(TermManagerTest, ReaperRemovesIdleSessionsByTheirState) {
  TermManager terms(options());
  auto exitedKept = *terms.create(80, 24);
  auto exitedGone = *terms.create(80, 24);
  auto runningKept = *terms.create(80, 24);
  auto runningGone = *terms.create(80, 24);
  auto attached = *terms.create(80, 24);
  starter.probe(0)->end();
  starter.probe(1)->end();
  ASSERT_TRUE(eventually([&] { return exitedKept->exited() && exitedGone->exited(); }));
  auto sub = attached->subscribe([] {});

  clock.advance(100s);
  terms.get(exitedKept->id());  // a lookup is a use
  clock.advance(21s);           // exitedGone: idle 121 s
  terms.reapOnce();
  EXPECT_EQ(terms.get(exitedGone->id()), nullptr);
  EXPECT_NE(terms.get(exitedKept->id()), nullptr);  // idle 21 s (and refreshed again)
  EXPECT_GE(starter.probe(1)->closeCount(), 1);      // the exited shell was finished off

  terms.get(runningKept->id());
  clock.advance(1680s);  // runningGone: idle 1801 s; runningKept: 1680 s
  terms.reapOnce();
  EXPECT_EQ(terms.get(runningGone->id()), nullptr);
  EXPECT_TRUE(starter.probe(3)->wasHungUp());
  EXPECT_NE(terms.get(runningKept->id()), nullptr);
  // A session with an attached subscriber is in use however long it is quiet.
  EXPECT_NE(terms.get(attached->id()), nullptr);
  clock.advance(7200s);
  terms.reapOnce();
  EXPECT_NE(terms.get(attached->id()), nullptr);
  EXPECT_EQ(terms.size(), 1u);
  // The removed running session's reader sees the end.
  EXPECT_TRUE(eventually([&] { return runningGone->exited(); }));
}

TEST_F(TermManagerTest, SubscribersAreToldOfOutputAndTheEndAndCanLeaveFromInsideTheCallback) {
  TermManager terms(options());
  auto s = *terms.create(80, 24);
  auto probe = starter.probe(0);
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string seen;
  int64_t at = 0;
  // Pulls in the callback, as a non-blocking channel would.
  auto sub = s->subscribe([&] {
    calls++;
    std::lock_guard lock(mu);
    auto r = s->readSince(at, 0ms);
    seen += r.data;
    at = r.offset;
  });
  probe->push("one ");
  probe->push("two");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen == "one two";
  }));
  EXPECT_EQ(s->subscriberCount(), 1u);
  sub.reset();
  EXPECT_EQ(s->subscriberCount(), 0u);
  int before = calls.load();
  probe->push("three");
  ASSERT_TRUE(eventually([&] { return s->offset() == 12; }));
  EXPECT_EQ(calls.load(), before);

  // Leaving from inside the callback, and a kill from inside it, are fine.
  Subscription self;
  std::atomic<int> selfCalls{0};
  self = s->subscribe([&] {
    selfCalls++;
    s->kill();
    self.reset();
  });
  probe->push("four");
  ASSERT_TRUE(eventually([&] { return s->exited(); }));
  EXPECT_EQ(selfCalls.load(), 1);
}

TEST_F(TermManagerTest, StopEndsEverySessionAndTheReaperAndRefusesNewOnes) {
  auto o = options();
  o.reapInterval = 3600s;
  TermManager terms(std::move(o));
  terms.startReaper();
  auto a = *terms.create(80, 24);
  auto b = *terms.create(80, 24);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(terms.stop(Context::background().withTimeout(5s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(a->exited());
  EXPECT_TRUE(b->exited());
  EXPECT_GE(starter.probe(0)->closeCount(), 1);
  EXPECT_EQ(terms.size(), 0u);
  auto late = terms.create(80, 24);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kErrStopping));
  EXPECT_TRUE(terms.stop(Context::background()));  // again: nothing to do
}

TEST_F(TermManagerTest, TheReaperLoopEndsAtOnceWithItsContext) {
  auto o = options();
  o.reapInterval = 3600s;
  TermManager terms(std::move(o));
  Context ctx = Context::background().withCancel();
  auto loop = std::async(std::launch::async, [&] { terms.reaper(ctx); });
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  EXPECT_EQ(loop.wait_for(2s), std::future_status::ready);
}

TEST_F(TermManagerTest, SessionsOutliveTheirManagerAsExited) {
  std::shared_ptr<TermSession> kept;
  {
    TermManager terms(options());
    kept = *terms.create(80, 24);
    starter.probe(0)->push("bye");
    ASSERT_TRUE(eventually([&] { return kept->offset() == 3; }));
  }
  EXPECT_TRUE(kept->exited());
  EXPECT_EQ(kept->readSince(0, 0ms).data, "bye");
}

}  // namespace
}  // namespace vorna::terminal
