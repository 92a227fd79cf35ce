// FilePresence: whether one file exists, asked on every request (the
// administrator password file), without a path lookup per question.
//
// While watch() runs, the kernel's change notices on the file's folder
// (inotify) tell when the answer may have changed, and between notices the
// last lookup's answer is given from memory. Without a watch — not started,
// ended, the folder on a network file system, no inotify left — every
// question looks the file up, as a plain stat would.
//
// A change made elsewhere (another process, a shell) shows as soon as the
// watching thread has read its notice, normally well within a millisecond.
// A change this process makes itself is announced with changed(), which
// forgets the remembered answer at once.
//
// A name that is a symbolic link is never remembered: a change of its target
// raises no notice on this folder. Copies share one state; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"

namespace vorna {

class FilePresence {
 public:
  explicit FilePresence(std::string path);

  bool exists() const;
  // This process created, replaced or removed the file.
  void changed() const;
  // Blocks until `ctx` is cancelled, answering from memory meanwhile. Returns
  // at once when the folder cannot be watched, and early when the folder
  // itself is removed, moved or unmounted (lookups again from then on).
  void watch(const Context& ctx) const;

  // Lookups made so far (tests).
  uint64_t lookups() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// File systems on this machine (statfs's f_type): their lookups and reads of
// cached data never wait on a peer, and every change made through this
// machine raises a change notice.
bool localFileSystemType(unsigned long fsType);

}  // namespace vorna
