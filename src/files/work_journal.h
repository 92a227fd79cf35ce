// The work journal: where this data directory's process left work entries
// (partial copies ".vorna-transfer-*", upload staging files) that it never
// got to put in place or remove, because it was killed.
//
// Work entries live beside their targets anywhere on the host, so a sweep
// cannot look for them; instead every entry is written to the journal when
// it is created (one appended line, no sync: a killed process loses nothing
// it has written) and forgotten when its work ends. At start the journal
// names the entries of the previous run; the sweep (at start and hourly)
// removes those that still exist, still have the shape of a work entry and
// were last written longer ago than any work can stay idle. Entries of this
// process are never swept while their work runs.
//
// The process journal is set once by the files subsystem; the code that makes
// work entries reaches it through WorkEntry. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vorna::files {

// Longer than any work can stay idle: an upload session lives 30 minutes
// after its last part and its sweep comes every 10 minutes.
inline constexpr std::chrono::seconds kStaleWorkAge = std::chrono::hours(1);
// Lines read from a journal at start; more are ignored (a journal is
// compacted long before).
inline constexpr size_t kWorkJournalMaxEntries = 100000;

// Whether `path` has the shape of a work entry: a name beginning with
// ".vorna-transfer-", or "upload-<digits>.part" inside an upload staging
// folder. Nothing else is ever swept.
bool isWorkEntryPath(std::string_view path);

class WorkJournal {
 public:
  // `path` empty: nothing is recorded (no data directory).
  WorkJournal(std::string path, NowFn now = systemNow());
  ~WorkJournal();
  WorkJournal(const WorkJournal&) = delete;
  WorkJournal& operator=(const WorkJournal&) = delete;

  // A work entry at `path` (absolute) now exists and its work runs.
  void started(const std::string& path);
  // Its work ended: the entry was put in place or removed. One that is still
  // there (a removal failed) is kept for the sweep.
  void finished(const std::string& path);

  // Removes the stale entries left by earlier runs and rewrites the journal.
  // Returns how many entries were removed.
  int sweep();
  // Entries of earlier runs (or failed removals) not yet swept.
  size_t leftoverCount();

 private:
  void appendLocked(const std::string& path);
  void rewriteLocked();

  std::string path_;
  NowFn now_;
  std::mutex mu_;
  int fd_ = -1;  // the journal open for appending
  size_t appended_ = 0;
  std::multiset<std::string> live_;
  std::set<std::string> leftovers_;
};

// Sets the process journal (null: none).
void setWorkJournal(std::shared_ptr<WorkJournal> journal);
// Unsets it when it is still `journal`.
void clearWorkJournal(const WorkJournal* journal);
std::shared_ptr<WorkJournal> workJournal();

// One work entry of the process journal, from its creation to the end of its
// work (the destructor). Does nothing without a journal.
class WorkEntry {
 public:
  WorkEntry() = default;
  explicit WorkEntry(std::string path);
  ~WorkEntry();
  WorkEntry(WorkEntry&& o) noexcept;
  WorkEntry& operator=(WorkEntry&& o) noexcept;
  WorkEntry(const WorkEntry&) = delete;
  WorkEntry& operator=(const WorkEntry&) = delete;

 private:
  void end();
  std::shared_ptr<WorkJournal> journal_;
  std::string path_;
};

}  // namespace vorna::files
