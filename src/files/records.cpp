#include "files/records.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"

namespace vorna::files {

std::vector<core::FileFavorite> fileFavorites(const core::Config& c) { return c.FileFavorites; }

Status setFileFavorites(core::Store& store, std::vector<core::FileFavorite> list) {
  return store.mutate([&](core::Config& c) -> Status {
    c.FileFavorites.assign(std::move(list));
    return {};
  });
}

std::vector<std::string> fileOpenFiles(const core::Config& c) { return c.FileOpenFiles; }

Status setFileOpenFiles(core::Store& store, std::vector<std::string> list) {
  return store.mutate([&](core::Config& c) -> Status {
    c.FileOpenFiles.assign(std::move(list));
    return {};
  });
}

int purgeExpiredShares(core::Store& store, WallTime now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto expired = [secs](const core::Share& s) {
    int64_t at = s.expireAt();
    return s.useExpire() && at > 0 && at < secs;
  };
  const auto snap = store.snapshot();
  if (std::none_of(snap->Shares.begin(), snap->Shares.end(), expired)) return 0;
  int removed = 0;
  auto st = store.mutate([&](core::Config& c) -> Status {
    removed = int(std::erase_if(static_cast<std::vector<core::Share>&>(c.Shares), expired));
    return {};
  });
  if (!st) {
    log::printf("[share] failed to persist expired share cleanup: {}", st.error().message());
    return 0;
  }
  return removed;
}

}  // namespace vorna::files
