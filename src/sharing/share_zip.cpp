// The whole link as one ZIP archive, written while the folders are walked:
// memory stays bounded whatever the link holds. Links inside a shared
// folder are never followed; every file is opened through the checked,
// link-refusing open, so nothing outside the roots is packed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/strings.h"
#include "files/contained.h"
#include "files/content.h"
#include "files/paths.h"
#include "sharing/open_file.h"
#include "files/zip_writer.h"
#include "sharing/share_public.h"

namespace vorna::sharing {
namespace {

// Folders deeper than this are left out (a bound on the walk's recursion).
constexpr int kMaxZipDepth = 256;

class ShareZip {
 public:
  explicit ShareZip(http::ResponseWriter& w)
      : w_(w), zip_([this](std::string_view bytes) -> Status {
          if (!w_.write(bytes)) return fail("client went away");
          return {};
        }) {}

  bool ok() const { return !zip_.failed(); }

  void addDir(const std::string& name, mode_t mode) {
    if (!ok()) return;
    (void)zip_.addDirectory(files::ZipEntry{name, mode, 0, false});
  }

  // A file that cannot be opened is left out; one that fails while it is
  // read fails the archive.
  void addFile(const std::string& name, const std::string& realPath) {
    if (!ok()) return;
    auto fd = files::openBeneathNoLinks(realPath, O_RDONLY | O_NONBLOCK);
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
    auto st2 = zip_.addFileFromFd(files::ZipEntry{name, st.st_mode, 0, true}, fd->get(), uint64_t(st.st_size));
    if (!st2) zip_.abandon();
  }

  // The folder at `real` (a checked, link-free path) below `prefix`.
  void walk(const std::string& real, const std::string& prefix, int depth) {
    if (!ok() || depth > kMaxZipDepth) return;
    auto dirFd = files::openBeneathNoLinks(real, O_RDONLY | O_DIRECTORY);
    if (!dirFd) return;
    DIR* d = ::fdopendir(dirFd->release());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (!ok()) return;
      if (files::isVornaWorkEntry(n)) continue;
      // A name the archive format cannot carry safely (a "\" that an
      // unpacker would read as a separator) is left out, not fatal.
      if (!files::validateZipEntryName(prefix + n)) continue;
      std::string child = real == "/" ? "/" + n : real + "/" + n;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        addDir(prefix + n + "/", st.st_mode);
        walk(child, prefix + n + "/", depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        addFile(prefix + n, child);
      }
    }
  }

  void addRoot(const std::string& root, const std::string& prefix) {
    auto real = files::shareResolveExistingPath(root, "");
    struct stat st {};
    if (!real || ::stat(real->c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      std::string name = prefix.empty() ? lastElement(*real) : prefix;
      if (files::validateZipEntryName(name)) addFile(name, *real);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    std::string p = prefix;
    if (!p.empty()) {
      if (p.back() == '/') p.pop_back();
      p += "/";
      if (!files::validateZipEntryName(p)) return;
      addDir(p, st.st_mode);
    }
    walk(*real, p, 0);
  }

  // True when the archive was completed.
  bool finish() {
    if (!ok()) return false;
    return bool(zip_.finish());
  }

 private:
  http::ResponseWriter& w_;
  files::ZipWriter zip_;
};

}  // namespace

void streamShareZip(http::ResponseWriter& w, const Share& s) {
  auto paths = sharePathList(s);
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", "attachment; filename*=UTF-8''" + files::urlQueryEscape(s.Name + ".zip"));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  // The head goes out now, without a length: an archive that fails later
  // can then only end as a cut-off stream, never as a complete empty reply.
  w.flush();
  ShareZip zip(w);
  if (paths.size() == 1) {
    zip.addRoot(paths[0], "");
  } else {
    auto labels = shareRootLabels(paths);
    for (size_t i = 0; i < paths.size(); i++) {
      struct stat st {};
      bool dir = ::stat(paths[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      zip.addRoot(paths[i], dir ? labels[i] + "/" : labels[i]);
    }
  }
  // Without its central directory the download fails visibly; a cut file
  // must never arrive inside an archive that checks out.
  if (!zip.finish()) w.abort();
}

}  // namespace vorna::sharing
