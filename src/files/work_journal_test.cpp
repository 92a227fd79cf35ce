/*
 * Tests the work journal through its public calls only: which paths count as work entries, how a
 * journal left by a killed run is read and swept by the next one, that entries still at work in
 * this run stay, that odd names survive the journal, and that a real transfer records its staging
 * through the process journal. Fixture tests keep the journal in one temporary directory and the
 * work entries in another, and age entries by moving a clock the test owns instead of waiting.
 */
#include "files/work_journal.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "files/transfer.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

using namespace std::chrono_literals;

// The rows pin both shapes: a ".vorna-transfer-" name needs a non-empty suffix and an absolute
// path, while "upload-N.part" counts only with digits and only inside the staging folder, whose
// name is matched in either case.
TEST(WorkJournal, OnlyWorkEntriesHaveTheShape) {
  struct Row {
    const char* path;
    bool work;
  } rows[] = {
      {"/srv/a/.vorna-transfer-123456", true},
      {"/srv/a/.vorna-transfer-0123456789abcdef", true},
      {"/srv/a/.vorna-upload-tmp/upload-42.part", true},
      {"/srv/a/.VORNA-UPLOAD-TMP/upload-42.part", true},
      {"/srv/a/.vorna-transfer-", false},
      {"/srv/a/.vorna-backup-0011223344556677", false},  // the only copy of a replaced file
      {"/srv/a/upload-42.part", false},
      {"/srv/a/.vorna-upload-tmp/upload-x.part", false},
      {"/srv/a/.vorna-upload-tmp/upload-.part", false},
      {"/srv/a/.vorna-upload-tmp", false},
      {"/etc/passwd", false},
      {"relative/.vorna-transfer-1", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isWorkEntryPath(row.path), row.work) << row.path;
}

class WorkJournalTest : public ::testing::Test {
 protected:
  std::string journalFile() const { return data.file("work-entries.log"); }
  std::unique_ptr<WorkJournal> open() {
    // The lambda reads the fixture's `now` on every call, so advancing `now` ages every recorded
    // entry at once; each call opens a fresh journal on the same file, as a restarted process
    // would.
    return std::make_unique<WorkJournal>(journalFile(), [this] { return now; });
  }
  // Writes raw text into the journal file behind the journal's back, to stand for lines a damaged
  // or hand-edited journal could hold.
  void appendToJournal(const std::string& text) {
    auto old = readFile(journalFile());
    ASSERT_TRUE(writeFile(journalFile(), (old ? *old : "") + text, 0600));
  }

  TempDir data{"vorna-journal-data"}, host{"vorna-journal-host"};
  WallTime now = std::chrono::system_clock::now();
};

TEST_F(WorkJournalTest, ARunKilledMidWorkIsSweptByTheNextOne) {
  std::string copy = host.file(".vorna-transfer-1234"), part = host.file(".vorna-upload-tmp/upload-77.part");
  std::string done = host.file(".vorna-transfer-99"), user = host.file(".vorna-transfer-mine");
  ASSERT_TRUE(mkdirAll(copy) && mkdirAll(dirName(part)));
  ASSERT_TRUE(host.write(".vorna-transfer-1234/half.bin", "half"));
  ASSERT_TRUE(host.write(".vorna-upload-tmp/upload-77.part", "part"));
  ASSERT_TRUE(host.write(".vorna-transfer-mine", "a file of the user's, never in the journal"));
  {
    // The block ends without finishing copy or part, so the journal object goes away with both
    // still recorded, as after a kill.
    auto run = open();
    run->started(copy);
    run->started(part);
    run->started(done);
    run->finished(done);  // its work ended normally
    // Killed: nothing more is written.
  }
  // Lines that are not work entries (a damaged or edited journal) are never acted on.
  appendToJournal("/etc/passwd\n" + host.file("keep.txt") + "\n" + host.file(".vorna-transfer-cut"));
  ASSERT_TRUE(host.write(".vorna-transfer-cut", "a line cut short by the kill"));
  ASSERT_TRUE(host.write("keep.txt", "keep"));

  auto next = open();
  // Only copy and part count: done was finished, "/etc/passwd" and keep.txt lack the shape, and
  // the last appended line has no newline and is treated as cut short.
  EXPECT_EQ(next->leftoverCount(), 2u);
  // Too recent: work of this age may still be under way somewhere.
  EXPECT_EQ(next->sweep(), 0);
  EXPECT_TRUE(pathExists(copy));
  // One minute past kStaleWorkAge makes both leftovers old enough, so this sweep removes them.
  now += kStaleWorkAge + 1min;
  EXPECT_EQ(next->sweep(), 2);
  EXPECT_FALSE(pathExists(copy));
  EXPECT_FALSE(pathExists(part));
  EXPECT_FALSE(pathExists(host.file(".vorna-upload-tmp"))) << "the emptied staging folder goes too";
  EXPECT_TRUE(pathExists(user));
  EXPECT_TRUE(pathExists(host.file(".vorna-transfer-cut")));
  EXPECT_EQ(host.read("keep.txt"), "keep");
  EXPECT_EQ(next->leftoverCount(), 0u);
  // A journal opened anew reads the rewritten file; zero shows that swept entries were dropped
  // from it.
  EXPECT_EQ(open()->leftoverCount(), 0u) << "the journal was rewritten";
}

TEST_F(WorkJournalTest, LiveWorkIsNeverSwept) {
  std::string copy = host.file(".vorna-transfer-5");
  ASSERT_TRUE(host.write(".vorna-transfer-5", "x"));
  { open()->started(copy); }
  auto run = open();
  // Starting the same path in this run makes it live again, so the earlier run's record of it is
  // held back even when far past the age limit.
  run->started(copy);  // the same name at work again in this run
  now += kStaleWorkAge + 1h;
  EXPECT_EQ(run->sweep(), 0);
  EXPECT_TRUE(pathExists(copy));
  // A removal that failed leaves the entry to the sweep.
  run->finished(copy);
  EXPECT_EQ(run->sweep(), 1);
  EXPECT_FALSE(pathExists(copy));
}

TEST_F(WorkJournalTest, NamesWithLineBreaksSurviveTheJournal) {
  // The name holds a newline, text that looks like an escaped newline and a carriage return, so
  // the journal's line encoding must keep all three apart from real line breaks and from each
  // other.
  std::string odd = host.file(".vorna-transfer-\n%0A\r");
  ASSERT_TRUE(writeFile(odd, "x", 0644));
  { open()->started(odd); }
  now += kStaleWorkAge + 1min;
  auto next = open();
  EXPECT_EQ(next->leftoverCount(), 1u);
  EXPECT_EQ(next->sweep(), 1);
  EXPECT_FALSE(pathExists(odd));
}

TEST_F(WorkJournalTest, TransfersRecordTheirStagingWhileTheyRun) {
  auto journal = std::shared_ptr<WorkJournal>(open());
  // From here the transfer's WorkEntry objects reach this journal.
  setWorkJournal(journal);
  ASSERT_TRUE(mkdirAll(host.file("dst")));
  ASSERT_TRUE(host.write("a.txt", "new"));
  ASSERT_TRUE(host.write("dst/a.txt", "old"));
  auto r = fileTransferOne("copy", "replace", host.file("a.txt"), host.file("dst"), TransferOps::system());
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(host.read("dst/a.txt"), "new");
  clearWorkJournal(journal.get());
  EXPECT_EQ(workJournal(), nullptr);
  // Zero leftovers means every entry the transfer started was also finished.
  EXPECT_EQ(journal->leftoverCount(), 0u);
  // Its staging folder was recorded (and is gone).
  auto text = readFile(journalFile());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(host.file("dst/.vorna-transfer-")), std::string::npos) << *text;
}

}  // namespace
}  // namespace vorna::files
