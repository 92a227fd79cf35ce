#include "base/file_presence.h"

#include <errno.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/file.h"

namespace vorna {

bool localFileSystemType(unsigned long fsType) {
  switch (fsType) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      return true;
    default:
      return false;
  }
}

namespace {

// The low two bits of the state word; the rest counts changes, so that an
// answer looked up before a notice is never remembered after it.
constexpr uint64_t kUnwatched = 0;
constexpr uint64_t kUnknown = 1;
constexpr uint64_t kAbsent = 2;
constexpr uint64_t kPresent = 3;

uint64_t nextWord(uint64_t w, uint64_t kind) { return (((w >> 2) + 1) << 2) | kind; }

}  // namespace

struct FilePresence::State {
  std::string path;
  std::string dir;
  std::string name;
  std::atomic<uint64_t> word{kUnwatched};
  std::atomic<uint64_t> lookups{0};

  // Sets the kind and counts a change, unless the word already holds `unless`.
  void mark(uint64_t kind, uint64_t unless) {
    uint64_t w = word.load(std::memory_order_acquire);
    while ((w & 3) != unless && !word.compare_exchange_weak(w, nextWord(w, kind), std::memory_order_acq_rel)) {
    }
  }
};

FilePresence::FilePresence(std::string path) : s_(std::make_shared<State>()) {
  s_->dir = dirName(path);
  s_->name = baseName(path);
  s_->path = std::move(path);
}

uint64_t FilePresence::lookups() const { return s_->lookups.load(std::memory_order_relaxed); }

bool FilePresence::exists() const {
  uint64_t w = s_->word.load(std::memory_order_acquire);
  if ((w & 3) == kPresent) return true;
  if ((w & 3) == kAbsent) return false;
  s_->lookups.fetch_add(1, std::memory_order_relaxed);
  struct stat st {};
  if ((w & 3) == kUnwatched) return ::stat(s_->path.c_str(), &st) == 0;
  bool present = ::lstat(s_->path.c_str(), &st) == 0;
  bool remember = present || errno == ENOENT;
  if (present && S_ISLNK(st.st_mode)) {
    remember = false;
    present = ::stat(s_->path.c_str(), &st) == 0;
  }
  // Fails when a notice (or changed()) came since the word was read.
  if (remember) s_->word.compare_exchange_strong(w, (w & ~uint64_t{3}) | (present ? kPresent : kAbsent),
                                                 std::memory_order_acq_rel);
  return present;
}

void FilePresence::changed() const { s_->mark(kUnknown, kUnwatched); }

void FilePresence::watch(const Context& ctx) const {
  struct statfs fs {};
  if (::statfs(s_->dir.c_str(), &fs) != 0 || !localFileSystemType(static_cast<unsigned long>(fs.f_type))) return;
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return;
  // Owned by the cancel callback too: a cancel that has begun runs its
  // callbacks even after removeOnCancel, and must never write to a number
  // that was closed (and perhaps given to another file) meanwhile.
  struct WakeFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    WakeFd() = default;
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    ~WakeFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto wakeFd = std::make_shared<WakeFd>();
  const int wake = wakeFd->fd;
  if (wake < 0) {
    ::close(in);
    return;
  }
  constexpr uint32_t kMask =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(in, s_->dir.c_str(), kMask) < 0) {
    ::close(in);
    return;
  }
  uint64_t cancelID = ctx.onCancel([wakeFd] {
    uint64_t one = 1;
    (void)!::write(wakeFd->fd, &one, sizeof one);
  });
  // Answers remembered from here on are checked against every notice.
  s_->mark(kUnknown, kUnknown);
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  bool watching = true;
  while (watching && !ctx.done()) {
    struct pollfd p[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    bool touched = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // The folder is gone from its place, or the queue lost notices.
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) watching = false;
      if (ev->mask & IN_Q_OVERFLOW) touched = true;
      if (ev->len > 0 && s_->name == ev->name) touched = true;
    }
    if (touched) s_->mark(kUnknown, kUnwatched);
  }
  s_->mark(kUnwatched, kUnwatched);
  ctx.removeOnCancel(cancelID);
  ::close(in);
}

}  // namespace vorna
