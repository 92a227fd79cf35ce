/*
 * Tests the file transfer code two ways: through `fileTransferOne` with injectable `TransferOps`,
 * and through the admin HTTP endpoint. Each test starts in a fresh temp folder holding a tree `D`
 * and an empty `out` folder. `D` contains `a.txt`, `sub/b.txt` and a relative symlink `link` to
 * `a.txt`. Failures are simulated by copying the system ops and swapping in a `rename` that fails
 * for chosen paths.
 */
#include "files/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "files/install.h"
#include "files/ops.h"
#include "testing/host_fixture.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

// Names of the folder's entries, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting makes comparisons independent of the order `directory_iterator` yields entries in,
  // which the filesystem does not fix.
  std::sort(out.begin(), out.end());
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(d.file("D/sub")));
    d.write("D/a.txt", "a");
    d.write("D/sub/b.txt", "bb");
    // The target is relative, so the copy test can compare `readlink` text with "a.txt" to prove
    // the link itself was copied rather than the file it points to.
    ASSERT_EQ(::symlink("a.txt", d.file("D/link").c_str()), 0);
    ASSERT_TRUE(mkdirAll(d.file("out")));
  }
  TransferResult one(const std::string& op, const std::string& conflict, const std::string& src,
                     const std::string& dest) {
    return fileTransferOne(op, conflict, src, dest, ops);
  }
  TempDir d;
  // Tests copy these and override single members, keeping the real behaviour for every other call.
  TransferOps ops = TransferOps::system();
};

TEST_F(TransferTest, RequestChecks) {
  testkit::HostFixture f;
  auto sub = install(*f.host, {d.path()});
  auto call = [&](const Json& body) {
    auto r = testkit::request("POST", "/@admin/api/files/transfer").json(body).build();
    testkit::ResponseRecorder w;
    f.host->api().serve(w, r, core::kAdminAPIRoot);
    return std::make_pair(w.code, parseJSON(w.body).value_or(Json()));
  };
  struct Row {
    Json body;
    std::string msg;
  } rows[] = {
      {{{"operation", "Copy"}, {"paths", {"x"}}, {"dest_dir", d.path()}}, "invalid transfer operation"},
      {{{"conflict", "Keep"}, {"paths", {"x"}}, {"dest_dir", d.path()}}, "invalid conflict policy"},
      {{{"paths", Json::array()}, {"dest_dir", d.path()}}, "no source paths"},
      {{{"paths", {"x"}}, {"dest_dir", d.file("D/a.txt")}}, "destination is not a directory"},
  };
  // Each row breaks one rule and must get a 400 with that exact message; the capitalised "Copy"
  // and "Keep" rows show the words are matched exactly.
  for (auto& row : rows) {
    auto [code, j] = call(row.body);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(j["msg"], row.msg);
  }
  // Empty words: "auto" and "skip".
  auto [code, j] = call({{"paths", {d.file("D/a.txt"), d.file("nope")}}, {"dest_dir", d.file("out")}});
  // A missing source fails only its own item: the request still answers 200 and counts one success
  // and one failure.
  EXPECT_EQ(code, 200);
  EXPECT_EQ(j["data"]["results"][0]["action"], "moved");
  EXPECT_EQ(j["data"]["success_count"], 1);
  EXPECT_EQ(j["data"]["failed_count"], 1);
  EXPECT_EQ(d.read("out/a.txt"), "a");
}

TEST_F(TransferTest, FolderIntoItselfAndIntoItsParent) {
  // Copying `D` into its own subfolder, or moving it onto itself, must be refused before anything
  // is written.
  auto r = one("copy", "skip", d.file("D"), d.file("D/sub"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, kErrIntoItself);
  r = one("move", "replace", d.file("D"), d.file("D"));
  EXPECT_EQ(r.error, kErrIntoItself);
  // `D` already exists in its parent, so "keep" picks the next free name, `D_1`.
  r = one("copy", "keep", d.file("D"), d.path());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.destination, d.file("D_1"));
  EXPECT_EQ(d.read("D_1/sub/b.txt"), "bb");
  char buf[64] = {};
  ASSERT_GT(::readlink(d.file("D_1/link").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a.txt") << "links are copied as links";
  // The source already sits at its destination, so "skip" reports it skipped.
  r = one("move", "skip", d.file("D/a.txt"), d.file("D"));
  EXPECT_TRUE(r.skipped);
  r = one("copy", "keep", d.file("D/a.txt"), d.file("D"));
  // The number goes before the extension: `a.txt` becomes `a_1.txt`.
  EXPECT_EQ(r.destination, d.file("D/a_1.txt"));
  r = one("copy", "skip", "/", d.file("out"));
  EXPECT_EQ(r.error, "moving or copying a filesystem root is not supported");
}

TEST_F(TransferTest, MoveReplaceOfAFolderMerges) {
  ASSERT_TRUE(mkdirAll(d.file("out/D/sub")));
  d.write("out/D/only-target.txt", "keep me");
  d.write("out/D/a.txt", "old a");
  d.write("out/D/sub/b.txt", "old b");
  // "replace" on a folder merges: source entries overwrite same-named ones, target-only entries
  // stay, and the source folder is removed.
  auto r = one("move", "replace", d.file("D"), d.file("out"));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.action, "merged");
  EXPECT_EQ(d.read("out/D/only-target.txt"), "keep me");
  EXPECT_EQ(d.read("out/D/a.txt"), "a");
  EXPECT_EQ(d.read("out/D/sub/b.txt"), "bb");
  EXPECT_FALSE(pathExists(d.file("D")));
  // The exact listing also proves no staging or backup entries are left behind.
  EXPECT_EQ(names(d.file("out/D")), (std::vector<std::string>{"a.txt", "link", "only-target.txt", "sub"}));
}

TEST_F(TransferTest, FailedFinalRenameKeepsTheOldFileAndNoBackup) {
  d.write("out/a.txt", "old");
  TransferOps failing = ops;
  failing.rename = [&](const std::string& from, const std::string& to) -> Status {
    // Only renames out of the ".vorna-transfer-" staging names fail, so the final install step is
    // what breaks.
    if (from.find(".vorna-transfer-") != std::string::npos) return fail("injected rename failure");
    return ops.rename(from, to);
  };
  auto r = fileTransferOne("copy", "replace", d.file("D/a.txt"), d.file("out"), failing);
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.find("injected"), std::string::npos) << r.error;
  EXPECT_EQ(d.read("out/a.txt"), "old");
  EXPECT_EQ(names(d.file("out")), std::vector<std::string>{"a.txt"}) << "no backup, no staging folder";

  // With the real ops the same call succeeds, so the failed attempt left nothing in the way.
  r = one("copy", "replace", d.file("D/a.txt"), d.file("out"));
  EXPECT_EQ(r.action, "replaced");
  EXPECT_EQ(d.read("out/a.txt"), "a");
  EXPECT_EQ(names(d.file("out")), std::vector<std::string>{"a.txt"});
}

TEST_F(TransferTest, CrossVolumeMovesCopyAndAutoKeepsTheSource) {
  TransferOps exdev = ops;
  exdev.rename = [&](const std::string& from, const std::string& to) -> Status {
    // Only the rename of the source fails, which forces the copy fallback used across volumes.
    if (from == d.file("D/a.txt")) return fail("cross-device link");
    return ops.rename(from, to);
  };
  auto r = fileTransferOne("auto", "skip", d.file("D/a.txt"), d.file("out"), exdev);
  EXPECT_EQ(r.action, "copied");
  EXPECT_TRUE(pathExists(d.file("D/a.txt")));
  ::unlink(d.file("out/a.txt").c_str());
  // An explicit move copies and then deletes the source, unlike "auto" above, which left it in
  // place.
  r = fileTransferOne("move", "skip", d.file("D/a.txt"), d.file("out"), exdev);
  EXPECT_EQ(r.action, "copied");
  EXPECT_FALSE(pathExists(d.file("D/a.txt")));
  EXPECT_EQ(d.read("out/a.txt"), "a");
  EXPECT_EQ(names(d.file("out")), std::vector<std::string>{"a.txt"});
}

TEST_F(TransferTest, ReplacingAFolderThatHoldsTheSourceIsRefused) {
  ASSERT_TRUE(mkdirAll(d.file("x/x")));
  d.write("x/x/f", "precious");
  // `x` already exists in the destination and holds the source; replacing it would destroy the
  // source, so the copy must fail and leave `f` untouched.
  auto r = one("copy", "replace", d.file("x/x"), d.path());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(d.read("x/x/f"), "precious");
}

// A client that reads its reply slowly must not hold up the next transfer.
TEST_F(TransferTest, ASlowReplyDoesNotHoldTheLock) {
  struct SlowWriter : testkit::ResponseRecorder {
    std::shared_future<void> release;
    // Blocks every reply write until `go` is set, keeping the first request inside its response.
    bool write(std::string_view data) override {
      release.wait();
      return testkit::ResponseRecorder::write(data);
    }
  };
  std::promise<void> go;
  SlowWriter slow;
  slow.release = go.get_future().share();
  auto req = [&](const std::string& name) {
    return testkit::request("POST", "/@admin/api/files/transfer")
        .json({{"operation", "copy"}, {"paths", {d.file("D/" + name)}}, {"dest_dir", d.file("out")}})
        .build();
  };
  auto r1 = req("a.txt");
  std::thread first([&] { apiFileTransfer(slow, r1); });
  // The first copy is done (its reply is stuck in write), the second one runs.
  for (int i = 0; i < 500 && !pathExists(d.file("out/a.txt")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto r2 = req("sub");
  auto second = std::async(std::launch::async, [&] {
    testkit::ResponseRecorder w;
    apiFileTransfer(w, r2);
    return w.code;
  });
  // The second transfer must finish while the first reply is still blocked; a lock held across the
  // reply would make this time out.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Releasing only after the check lets the first thread finish so `join` returns.
  go.set_value();
  first.join();
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(slow.code, 200);
  EXPECT_EQ(d.read("out/sub/b.txt"), "bb");
}

}  // namespace
}  // namespace vorna::files
