/*
 * Exercises the task registry through TaskManager and the task HTTP routes. Each manager test
 * builds a manager over a temporary directory and a fake clock, drives create, update, cancel,
 * remove and list, and then checks two things: the records held in memory, and the JSON-lines
 * history file read back through historyLines. The route tests install the files subsystem into a
 * host fixture and call the admin API directly, reading the reply's data member. The last test
 * runs a tracked download whose writer cancels its task partway through, which ties the task
 * center to file serving.
 */
#include "files/tasks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "files/install.h"
#include "testing/fake_clock.h"
#include "testing/host_fixture.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

using namespace std::chrono_literals;

// Splits the history file into its non-empty lines. A missing file yields an empty list. A blank
// line or a trailing newline adds nothing, because a segment is kept only when e > s.
std::vector<std::string> historyLines(const std::string& path) {
  std::vector<std::string> out;
  auto text = readFile(path);
  if (!text) return out;
  size_t s = 0;
  while (s < text->size()) {
    size_t e = text->find('\n', s);
    if (e == std::string::npos) e = text->size();
    if (e > s) out.push_back(text->substr(s, e - s));
    s = e + 1;
  }
  return out;
}

// Builds an update that sets only the state and leaves every other optional field unset.
TaskUpdate state(const std::string& s) {
  TaskUpdate u;
  u.state = s;
  return u;
}

class TaskManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeClock clock;
  // Members initialize in declaration order, so the manager is built after dir and clock exist. It
  // reads time only through the fake clock, which lets tests control staleness and ordering with
  // clock.advance.
  std::unique_ptr<TaskManager> m = std::make_unique<TaskManager>(dir.path(), clock.fn());
  std::string hist() const { return dir.file("tasks.jsonl"); }
};

TEST_F(TaskManagerTest, CreateTrimsAndDefaults) {
  // A blank kind and title fall back to "task", and the other texts are trimmed. A fresh running
  // task's JSON carries neither an error nor a finish time.
  auto t = m->create("  ", "", "  /x/y ", 10, " bytes ");
  EXPECT_EQ(t.kind, "task");
  EXPECT_EQ(t.title, "task");
  EXPECT_EQ(t.subtitle, "/x/y");
  EXPECT_EQ(t.unit, "bytes");
  EXPECT_EQ(t.state, "running");
  EXPECT_EQ(t.id.size(), 24u);
  Json j = taskRecordJson(t);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("finished_unix"));
}

TEST_F(TaskManagerTest, UpdateRules) {
  auto t = m->create("copy", "c", "", 10, "files");
  TaskUpdate u;
  u.current = 5;
  // The total of -1 is dropped, so the percent is computed from 5 of the stored 10, which gives
  // 50.
  u.total = -1;
  auto r = m->update(t.id, u);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 10) << "a negative total is ignored";
  EXPECT_EQ(r->percent, 50);

  struct Row {
    double sent, stored;
  } rows[] = {{150, 100}, {-3, 0}, {42.5, 42.5}};
  for (auto row : rows) {
    TaskUpdate p;
    p.percent = row.sent;
    EXPECT_EQ(m->update(t.id, p)->percent, row.stored);
  }

  // An invalid state: the texts still change, the state does not.
  TaskUpdate bad;
  bad.title = " new title ";
  bad.state = "done";
  // The update reports an error, yet the trimmed title has already been applied. The list
  // therefore shows "new title" while the state stays running.
  auto e = m->update(t.id, bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid task state");
  EXPECT_EQ(m->list()[0].title, "new title");
  EXPECT_EQ(m->list()[0].state, "running");

  EXPECT_EQ(m->update("nope", u).error().message(), "task not found");
}

TEST_F(TaskManagerTest, FinishedIsFinalAndWrittenOnce) {
  auto t = m->create("upload", "a<b>&c", "", 0, "");
  TaskUpdate u;
  u.percent = 40;
  m->update(t.id, u);
  auto s = m->update(t.id, state("success"));
  EXPECT_EQ(s->percent, 100);
  EXPECT_NE(s->finishedUnix, 0);
  clock.advance(5s);
  // Once a task has finished, a new state is ignored without an error; only updatedUnix moves, by
  // the 5 s the clock advanced.
  auto again = m->update(t.id, state("running"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "success");
  EXPECT_EQ(again->finishedUnix, s->finishedUnix);
  EXPECT_EQ(again->updatedUnix, s->updatedUnix + 5);
  auto lines = historyLines(hist());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << lines[0];
  struct stat st {};
  ASSERT_EQ(::stat(hist().c_str(), &st), 0);
  // The history file is created with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TaskManagerTest, CancelCallsTheFunctionOutsideTheLock) {
  auto t = m->create("download", "f", "", 100, "bytes");
  int calls = 0;
  // The callback calls update on the same manager, so requestCancel has to run it without holding
  // its own lock, or this call would deadlock.
  m->registerCancel(t.id, [&] {
    ++calls;
    // Reporting back from inside the cancel must not deadlock.
    m->update(t.id, state("canceled"));
  });
  auto c = m->requestCancel(t.id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "canceled");
  EXPECT_EQ(calls, 1);
  // A second cancel on a finished task returns the record without calling the function again.
  auto again = m->requestCancel(t.id);
  EXPECT_EQ(again->state, "canceled");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m->requestCancel("zz").error().message(), "task not found");
  // Registering on a finished task calls the function at once.
  m->registerCancel(t.id, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A single history line shows the canceled finish was written once, despite the repeated cancel
  // calls.
  EXPECT_EQ(historyLines(hist()).size(), 1u);
}

TEST_F(TaskManagerTest, DeleteAndClear) {
  auto a = m->create("copy", "a", "", 0, "");
  auto b = m->create("copy", "b", "", 0, "");
  // Only finished tasks can be removed; removing a running one is refused with this message.
  EXPECT_EQ(m->remove(a.id).error().message(), "running task cannot be deleted");
  EXPECT_EQ(m->remove("x").error().message(), "task not found");
  m->update(a.id, state("failed"));
  m->update(b.id, state("success"));
  EXPECT_TRUE(m->remove(a.id));
  // After the removal, the history file is rewritten to hold only b, the one finished record left.
  EXPECT_EQ(historyLines(hist()).size(), 1u) << "compaction keeps only what the registry holds";
  // clearFinished returns how many tasks it removed, which here is b alone.
  EXPECT_EQ(m->clearFinished(), 1);
  EXPECT_TRUE(m->list().empty());
}

TEST_F(TaskManagerTest, StaleSweepAndOrder) {
  auto old = m->create("upload", "old", "", 0, "");
  clock.advance(1s);
  auto fresh = m->create("upload", "fresh", "", 0, "");
  // After 1 + 7199 s, old has gone exactly 7200 s without an update, and list marks it failed;
  // fresh is at 7199 s and stays running.
  clock.advance(7199s);
  auto l = m->list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].id, fresh.id) << "newest first";
  EXPECT_EQ(l[1].state, "failed") << "exactly 7200 s without an update";
  EXPECT_EQ(l[1].error, "Task was interrupted");
  EXPECT_EQ(l[0].state, "running");
  // The failure set by the sweep is written to history as the one finished record.
  EXPECT_EQ(historyLines(hist()).size(), 1u);

  // Same second: larger id first.
  TaskManager m2("", clock.fn());
  auto x = m2.create("a", "", "", 0, "");
  auto y = m2.create("a", "", "", 0, "");
  auto l2 = m2.list();
  EXPECT_EQ(l2[0].id, std::max(x.id, y.id));
}

TEST_F(TaskManagerTest, HistoryLoadSkipsAndCompacts) {
  // The current fake time in whole seconds, used to stamp the handwritten history lines.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.fn()().time_since_epoch()).count();
  std::string text;
  // Of these five lines only d survives. The garbage line is skipped, the running r is dropped, o
  // is older than kTaskHistoryMaxAge, and the later of the two d lines wins.
  text += "not json\n";
  text += fmt::format(R"({{"id":"r","kind":"x","title":"x","state":"running","updated_unix":{}}})", now) + "\n";
  text += fmt::format(R"({{"id":"o","kind":"x","title":"x","state":"success","updated_unix":{}}})",
                      now - kTaskHistoryMaxAge - 1) + "\n";
  text += fmt::format(R"({{"id":"d","kind":"x","title":"first","state":"failed","updated_unix":{}}})", now) + "\n";
  text += fmt::format(R"({{"id":"d","kind":"x","title":"second","state":"failed","updated_unix":{}}})", now) + "\n";
  ASSERT_TRUE(writeFile(hist(), text, 0600));
  TaskManager loaded(dir.path(), clock.fn());
  auto l = loaded.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].title, "second");

  // More than 200 finished: the file reads back as the newest 200, the registry holds all.
  for (int i = 0; i < 205; ++i) {
    auto t = m->create("copy", fmt::format("t{}", i), "", 0, "");
    clock.advance(1s);
    m->update(t.id, state("success"));
  }
  // Each finish appends one line after the five handwritten ones, because loading only five lines
  // did not rewrite the file.
  EXPECT_EQ(historyLines(hist()).size(), 5u + 205u) << "appended to the lines written above, not rewritten";
  EXPECT_EQ(m->list().size(), 205u);
  // A fresh manager reads 210 lines and keeps the newest 200 finished tasks, t204 down to t5. It
  // then rewrites the file to those 200, newest first.
  TaskManager reread(dir.path(), clock.fn());
  auto back = reread.list();
  ASSERT_EQ(back.size(), 200u);
  EXPECT_EQ(back.front().title, "t204") << "newest first";
  EXPECT_EQ(back.back().title, "t5");
  auto lines = historyLines(hist());
  EXPECT_EQ(lines.size(), 200u) << "loading more than the kept count compacts";
  EXPECT_NE(lines[0].find("\"t204\""), std::string::npos) << "newest first";
}

// The history grows by appends until it holds twice the kept count; then it
// is rewritten with the newest 200.
TEST_F(TaskManagerTest, HistoryCompactsAtTwiceTheKeptCount) {
  // Each call creates a task and advances one second so the finish times differ. It then finishes
  // the task as failed for odd i and as success for even i.
  auto finish = [&](int i) {
    auto t = m->create("copy", fmt::format("t{}", i), "", 0, "");
    clock.advance(1s);
    m->update(t.id, state(i % 2 ? "failed" : "success"));
  };
  // 399 appends stay one short of the compaction point.
  for (int i = 0; i < 399; ++i) finish(i);
  auto lines = historyLines(hist());
  ASSERT_EQ(lines.size(), 399u);
  EXPECT_NE(lines[0].find("\"t0\""), std::string::npos) << "oldest first while appending";
  // The 400th line reaches twice the kept count and triggers a rewrite to t399 down to t200,
  // newest first.
  finish(399);
  lines = historyLines(hist());
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_NE(lines[0].find("\"t399\""), std::string::npos);
  EXPECT_NE(lines[199].find("\"t200\""), std::string::npos);
  finish(400);
  // After compaction, appends resume, which gives 201 lines.
  EXPECT_EQ(historyLines(hist()).size(), 201u);
  EXPECT_EQ(m->list().size(), 401u) << "the registry keeps what the file dropped";
}

// Finished tasks in memory are capped at the newest 1,000; unfinished ones
// are never dropped, whatever their age.
TEST_F(TaskManagerTest, MemoryKeepsTheNewestFinished) {
  // With no history directory, only the memory cap applies.
  TaskManager mem("", clock.fn());
  auto running = mem.create("upload", "still going", "", 0, "");
  std::vector<std::string> ids;
  // kTaskMemoryKeep + 5 finished downloads push the five oldest out of memory. The running task is
  // never dropped, so list returns kTaskMemoryKeep + 1.
  for (size_t i = 0; i < kTaskMemoryKeep + 5; ++i) {
    auto t = mem.create("download", fmt::format("d{}", i), "", 0, "");
    ids.push_back(t.id);
    mem.update(t.id, state("success"));
  }
  auto l = mem.list();
  EXPECT_EQ(l.size(), kTaskMemoryKeep + 1);
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const TaskRecord& t) { return t.id == running.id; }));
  // Evicted ids are unknown to the manager; ids[5] is the oldest download still kept.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(mem.update(ids[i], state("success")).error().message(), "task not found");
  EXPECT_TRUE(mem.update(ids[5], state("success")));
  // Stale tasks that turn "failed" count as finished too.
  clock.advance(std::chrono::seconds(kTaskStaleAfter));
  EXPECT_EQ(mem.list().size(), kTaskMemoryKeep);
  EXPECT_TRUE(mem.update(running.id, state("running"))) << "the newest finished task stays";
}

// Tasks finishing on many threads at once: every record reaches the file
// exactly once, though only one thread writes it at a time.
TEST_F(TaskManagerTest, ConcurrentFinishesAppendEachRecordOnce) {
  // 4 threads × 40 tasks. Half finish by update and half by requestCancel with no cancel function
  // registered.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto t = m->create("download", "f", "", 0, "");
        if (i % 2) {
          m->update(t.id, state("success"));
        } else {
          m->requestCancel(t.id);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lines = historyLines(hist());
  ASSERT_EQ(lines.size(), size_t(kThreads * kEach));
  std::set<std::string> ids;
  // A set of ids checks that no record was written twice: 160 lines must give 160 distinct ids.
  for (const auto& l : lines) ids.insert(parseJSON(l).value_or(Json())["id"].get<std::string>());
  EXPECT_EQ(ids.size(), lines.size());
}

TEST(TaskManagerNoHistory, BlankDirectoryTouchesNoFile) {
  TempDir d;
  // A directory made only of spaces counts as blank, so historyPath stays empty and no file is
  // created.
  TaskManager m("  ", systemNow());
  auto t = m.create("x", "", "", 0, "");
  m.update(t.id, state("success"));
  EXPECT_TRUE(m.historyPath().empty());
  EXPECT_FALSE(pathExists(d.file("tasks.jsonl")));
}

// ---- routes ----

class TaskRoutesTest : public ::testing::Test {
 protected:
  // Installs the files subsystem with the temp directory as its only root. The returned handle is
  // kept for the fixture's lifetime.
  void SetUp() override { sub = install(*f.host, {f.dir.path()}); }
  testkit::ResponseRecorder call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto b = testkit::request(method, "/@admin/api" + path);
    // POST and PATCH always carry a JSON body, even an empty one, so an empty PATCH reaches the
    // body check.
    if (!body.empty() || method == "POST" || method == "PATCH") b.body(body, "application/json");
    auto r = b.build();
    testkit::ResponseRecorder w;
    // Serves the request through the host's API dispatcher under the admin root, with no network
    // involved.
    f.host->api().serve(w, r, core::kAdminAPIRoot);
    return w;
  }
  // A body that does not parse becomes an empty Json before data is taken from it.
  Json data(const testkit::ResponseRecorder& w) { return parseJSON(w.body).value_or(Json())["data"]; }

  testkit::HostFixture f;
  std::unique_ptr<core::Subsystem> sub;
};

TEST_F(TaskRoutesTest, RoutesAndStatuses) {
  auto w = call("POST", "/tasks", R"({"kind":"upload","title":"a.bin","subtitle":"/tmp","total":3,"unit":"files"})");
  ASSERT_EQ(w.code, 200) << w.body;
  std::string id = data(w)["id"];
  // A JSON array instead of an object is refused with 400.
  EXPECT_EQ(call("POST", "/tasks", "[1]").code, 400);

  // An invalid state gives 400, yet the title change still sticks, as in the manager test.
  w = call("PATCH", "/tasks/" + id, R"({"title":"renamed","state":"nope"})");
  EXPECT_EQ(w.code, 400);
  EXPECT_NE(w.body.find("invalid task state"), std::string::npos);
  w = call("GET", "/tasks");
  EXPECT_EQ(data(w)["tasks"][0]["title"], "renamed");
  EXPECT_EQ(call("PATCH", "/tasks/" + id, "").code, 400) << "an empty body is invalid";

  w = call("DELETE", "/tasks/" + id);
  // Deleting a running task gives 409 and carries the manager's message.
  EXPECT_EQ(w.code, 409);
  EXPECT_NE(w.body.find("running task cannot be deleted"), std::string::npos);

  // A cancel with no registered function still finishes the task as canceled. Delete then succeeds
  // once and returns 404 afterwards.
  w = call("POST", "/tasks/" + id + "/cancel");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(data(w)["state"], "canceled");
  EXPECT_EQ(call("DELETE", "/tasks/" + id).code, 200);
  EXPECT_EQ(call("DELETE", "/tasks/" + id).code, 404);

  // Declined requests get the plain-text 404.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/tasks/" + id + "/x"}, {"PUT", "/tasks/" + id}, {"GET", "/tasks/clear"}, {"PUT", "/tasks"},
           {"GET", "/tasks/" + id + "/cancel"}}) {
    // A wrong method or an extra path segment under /tasks is declined with a plain-text 404 that
    // has no JSON code field.
    auto r = call(m, p);
    EXPECT_EQ(r.code, 404) << m << " " << p;
    EXPECT_EQ(r.body.find("\"code\""), std::string::npos) << m << " " << p << " " << r.body;
  }
  EXPECT_EQ(call("PATCH", "/tasks/clear", "{}").code, 404);
  // Clearing with nothing finished left reports 0 removed.
  auto clear = call("POST", "/tasks/clear");
  EXPECT_EQ(data(clear)["removed"], 0);
  // Not the task center's path at all: the dispatcher's JSON 404.
  EXPECT_NE(call("GET", "/tasksx").body.find("\"code\""), std::string::npos);
}

}  // namespace
}  // namespace vorna::files

namespace vorna::files {
namespace {

// A download tracked by the task center: cancelling its task stops the
// transfer, and the task stays "canceled" with the bytes that went out.
TEST(TrackedDownload, CancelFromTheTaskCenterStopsIt) {
  TempDir d;
  // An 8 MiB file, so the download takes several writes.
  std::string big(8 << 20, 'z');
  ASSERT_TRUE(d.write("big.bin", big));
  TaskCenter center("", systemNow());
  struct CancellingWriter : testkit::ResponseRecorder {
    TaskCenter* center = nullptr;
    int writes = 0;
    // On the second write, the writer cancels the one listed task through the manager, just as the
    // task center would.
    bool write(std::string_view data) override {
      if (++writes == 2) {
        auto tasks = center->manager().list();
        if (!tasks.empty()) center->manager().requestCancel(tasks[0].id);
      }
      return testkit::ResponseRecorder::write(data);
    }
  } w;
  w.center = &center;
  auto r = testkit::request("GET", "/@admin/api/files/download").build();
  // Serves the file while recording a download task. The task's title is the base name and its
  // subtitle the full path.
  serveTrackedFileDownload(w, r, d.file("big.bin"), &center);
  auto tasks = center.manager().list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].kind, "download");
  EXPECT_EQ(tasks[0].title, "big.bin");
  EXPECT_EQ(tasks[0].subtitle, d.file("big.bin"));
  EXPECT_EQ(tasks[0].state, "canceled");
  EXPECT_LT(w.body.size(), big.size()) << "the transfer stopped";

  // Untouched, the same download ends "success" with every byte counted.
  testkit::ResponseRecorder ok;
  serveTrackedFileDownload(ok, r, d.file("big.bin"), &center);
  auto after = center.manager().list();
  ASSERT_EQ(after.size(), 2u);
  // Both tasks may share a creation second, so the new task is picked as the one that is not the
  // canceled one.
  const TaskRecord& done = after[0].id == tasks[0].id ? after[1] : after[0];
  EXPECT_EQ(done.state, "success");
  // current counts every byte sent, all 8 MiB.
  EXPECT_EQ(done.current, int64_t(big.size()));
  EXPECT_EQ(ok.body.size(), big.size());
}

}  // namespace
}  // namespace vorna::files
