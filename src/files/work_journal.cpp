/*
 * Keeps an on-disk list of the paths that transfers and uploads are writing, so that files left by
 * a killed process can be found and removed later. A WorkEntry registers its path through the
 * process-wide journal set by setWorkJournal and reports it finished when destroyed or assigned
 * over; started appends one line, and after kCompactEvery appends the file is rewritten to just
 * the live entries and the leftovers. On load, lines naming a work path that still exists become
 * leftovers, and sweep deletes those that are not live and were last changed before kStaleWorkAge,
 * then rewrites the journal.
 */
#include "files/work_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "files/ops.h"
#include "files/paths.h"
#include "files/uploads.h"

namespace vorna::files {

namespace {

// Appends between two rewrites: the journal stays small however much is copied.
constexpr size_t kCompactEvery = 4096;

// One path per line; the line break and "%" are escaped, so any name fits
// (and no name can forge a line of the log either).
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  for (char c : path) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::string encodeLine(std::string_view path) { return escapePath(path) + '\n'; }

std::string decodeLine(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    // Only the three escapes that escapePath writes are decoded. A "%" followed by anything else,
    // or too near the end for two characters, is kept as it is. Example: "a%0Ab" decodes to a,
    // line break, b.
    std::string_view esc = line[i] == '%' ? line.substr(i + 1, 2) : std::string_view();
    char c = esc == "25" ? '%' : esc == "0A" ? '\n' : esc == "0D" ? '\r' : 0;
    if (c) {
      out += c;
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

bool isStagedUploadName(std::string_view name) {
  constexpr std::string_view pre = "upload-", suf = ".part";
  // Needs at least one character between prefix and suffix, and all of them digits:
  // "upload-12.part" matches, while "upload-.part" and "upload-1a.part" do not.
  if (name.size() <= pre.size() + suf.size() || !name.starts_with(pre) || !name.ends_with(suf)) return false;
  std::string_view digits = name.substr(pre.size(), name.size() - pre.size() - suf.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::mutex& processMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<WorkJournal>& processJournal() {
  static std::shared_ptr<WorkJournal> j;
  return j;
}

}  // namespace

bool isWorkEntryPath(std::string_view path) {
  // Only absolute paths of two shapes count: a transfer temp name with something after its prefix,
  // or a staged upload name directly inside a folder whose name matches kStagingDirName ignoring
  // case. This bounds what sweep may ever remove.
  if (path.empty() || path[0] != '/') return false;
  std::string name = baseName(path);
  if (name.starts_with(kTransferTempPrefix) && name.size() > kTransferTempPrefix.size()) return true;
  return isStagedUploadName(name) && equalFold(baseName(dirName(path)), kStagingDirName);
}

WorkJournal::WorkJournal(std::string path, NowFn now) : path_(std::move(path)), now_(std::move(now)) {
  // An empty path keeps everything in memory: no file is read, rewritten or appended.
  if (path_.empty()) return;
  auto text = readFile(path_);
  // A missing journal is the normal first start, so only other read errors are logged.
  if (!text && !text.error().notFound()) log::printf("[files] work journal {}: {}", path_, text.error().message());
  if (text) {
    size_t start = 0;
    // At most kWorkJournalMaxEntries leftovers are loaded; lines past that are dropped by the
    // rewrite below.
    while (start < text->size() && leftovers_.size() < kWorkJournalMaxEntries) {
      size_t end = text->find('\n', start);
      // A line cut short by a kill is no path of ours.
      if (end == std::string::npos) break;
      std::string p = decodeLine(std::string_view(*text).substr(start, end - start));
      struct stat st {};
      // Most lines name work that ended well: only what is still there stays.
      if (isWorkEntryPath(p) && ::lstat(p.c_str(), &st) == 0) leftovers_.insert(std::move(p));
      start = end + 1;
    }
  }
  std::lock_guard lk(mu_);
  // The rewrite drops the lines of finished work and opens the append handle that started uses.
  rewriteLocked();
}

WorkJournal::~WorkJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void WorkJournal::appendLocked(const std::string& path) {
  if (fd_ < 0) return;
  std::string line = encodeLine(path);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk: the entry is only not found again
    rest.remove_prefix(size_t(n));
  }
}

// The journal becomes exactly the live entries and the leftovers.
void WorkJournal::rewriteLocked() {
  if (path_.empty()) return;
  std::string text;
  for (const auto& p : live_) text += encodeLine(p);
  for (const auto& p : leftovers_) text += encodeLine(p);
  AtomicWriteOptions o;
  o.mode = 0600;
  o.sync = false;  // against a kill the page cache is enough
  if (auto st = writeFileAtomic(path_, text, o); !st) {
    log::printf("[files] work journal {}: {}", path_, st.error().message());
    // Appending to the old journal still records new work.
  }
  if (fd_ >= 0) ::close(fd_);
  // If this open fails, fd_ stays -1 and appendLocked skips every line until the next rewrite
  // succeeds.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  appended_ = 0;
}

void WorkJournal::started(const std::string& path) {
  std::lock_guard lk(mu_);
  live_.insert(path);
  if (++appended_ > kCompactEvery) rewriteLocked();  // holds the new entry already
  else appendLocked(path);
}

void WorkJournal::finished(const std::string& path) {
  struct stat st {};
  // The stat runs before the lock is taken, so no file-system call is made while mu_ is held. The
  // journal itself is not written here: the path's line stays until the next rewrite, which keeps
  // it only as a leftover.
  bool remains = ::lstat(path.c_str(), &st) == 0;
  std::lock_guard lk(mu_);
  auto it = live_.find(path);
  if (it != live_.end()) live_.erase(it);
  if (remains && isWorkEntryPath(path)) leftovers_.insert(path);
}

int WorkJournal::sweep() {
  std::vector<std::string> candidates;
  {
    // Candidates are copied under the lock and checked after it is released, so started and
    // finished are not held up by stat and delete calls.
    std::lock_guard lk(mu_);
    for (const auto& p : leftovers_)
      if (!live_.count(p)) candidates.push_back(p);
  }
  const auto cutoff = now_() - kStaleWorkAge;
  std::vector<std::string> gone;
  int removed = 0;
  for (const auto& p : candidates) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // A path that is already gone just leaves the list; other stat errors keep it for a later
      // sweep.
      if (errno == ENOENT || errno == ENOTDIR) gone.push_back(p);
      continue;
    }
    // The last write: work that runs writes (a copy its bytes, an upload its parts).
    auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (changed > cutoff) continue;
    if (auto rs = removeTree(p); !rs) {
      log::printf("[files] remove leftover {}: {}", escapePath(p), escapePath(rs.error().message()));
      continue;
    }
    // Once its file is removed, an emptied upload staging folder goes too.
    removeUploadTempDir(p);
    log::printf("[files] removed leftover {}", escapePath(p));
    gone.push_back(p);
    ++removed;
  }
  std::lock_guard lk(mu_);
  for (const auto& p : gone) leftovers_.erase(p);
  rewriteLocked();
  return removed;
}

size_t WorkJournal::leftoverCount() {
  std::lock_guard lk(mu_);
  return leftovers_.size();
}

void setWorkJournal(std::shared_ptr<WorkJournal> journal) {
  // Replaces the journal that WorkEntry objects created from now on will use; entries already made
  // keep the journal they took.
  std::lock_guard lk(processMu());
  processJournal() = std::move(journal);
}

void clearWorkJournal(const WorkJournal* journal) {
  std::lock_guard lk(processMu());
  // Resets only while `journal` is still the current one, so tearing down an old journal cannot
  // clear a newer one.
  if (processJournal().get() == journal) processJournal().reset();
}

std::shared_ptr<WorkJournal> workJournal() {
  std::lock_guard lk(processMu());
  return processJournal();
}

WorkEntry::WorkEntry(std::string path) : journal_(workJournal()), path_(std::move(path)) {
  // Without a process journal the entry records nothing and end does nothing.
  if (journal_) journal_->started(path_);
}

WorkEntry::~WorkEntry() { end(); }

WorkEntry::WorkEntry(WorkEntry&& o) noexcept : journal_(std::move(o.journal_)), path_(std::move(o.path_)) {
  // The moved-from entry is emptied so that its destructor does not report the path as finished.
  o.journal_.reset();
}

WorkEntry& WorkEntry::operator=(WorkEntry&& o) noexcept {
  if (this != &o) {
    // The entry already held is ended first, so its path is not left live.
    end();
    journal_ = std::move(o.journal_);
    path_ = std::move(o.path_);
    o.journal_.reset();
  }
  return *this;
}

void WorkEntry::end() {
  if (journal_) journal_->finished(path_);
  journal_.reset();
}

}  // namespace vorna::files
