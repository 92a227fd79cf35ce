/*
 * Serves a table of named byte ranges as a read-only file system. The constructor indexes each
 * file by name and derives every parent folder from the slashes; open then returns a File that
 * either views a file's bytes or lists a folder's children. The bytes are not copied: every view
 * points into the table's data, which must outlive the FS and its open files.
 */
#include "http/embedded_fs.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorna::http {

namespace {

class EmbeddedFile_ : public File {
 public:
  EmbeddedFile_(std::string name, std::string_view data) : name_(std::move(name)), data_(data) {}
  Result<FileInfo> stat() override {
    FileInfo fi;
    fi.name = name_;
    fi.size = static_cast<int64_t>(data_.size());
    return fi;
  }
  // A read at or past the end gives 0 bytes rather than an error. For example, with 10 bytes, off
  // 8 and n 5, it copies 2.
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    if (off < 0) return fail("readAt: negative offset");
    if (static_cast<size_t>(off) >= data_.size()) return size_t{0};
    size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
    std::memcpy(buf, data_.data() + off, k);
    return k;
  }
  Result<std::vector<FileInfo>> readDir() override { return fail(Error("readdir " + name_ + ": not a directory", "", ENOTDIR)); }
  std::optional<std::string_view> bytes() const override { return data_; }

 private:
  std::string name_;
  std::string_view data_;
};

// A folder snapshot whose entries are fixed at open; stat reports no size, and reads fail with
// EISDIR.
class EmbeddedDir : public File {
 public:
  EmbeddedDir(std::string name, std::vector<FileInfo> entries) : name_(std::move(name)), entries_(std::move(entries)) {}
  Result<FileInfo> stat() override {
    FileInfo fi;
    fi.name = name_;
    fi.isDir = true;
    return fi;
  }
  Result<size_t> readAt(char*, size_t, int64_t) override { return fail(Error("read " + name_ + ": is a directory", "", EISDIR)); }
  Result<std::vector<FileInfo>> readDir() override { return entries_; }

 private:
  std::string name_;
  std::vector<FileInfo> entries_;
};

// "js/app.js" gives "app.js"; a name with no slash is its own base.
std::string baseOf(std::string_view name) {
  size_t i = name.rfind('/');
  return std::string(i == std::string_view::npos ? name : name.substr(i + 1));
}

}  // namespace

EmbeddedFS::EmbeddedFS(const EmbeddedFile* files, size_t count) {
  // The root is created up front, so opening "." finds a folder even when the table is empty.
  dirs_["."];
  for (size_t i = 0; i < count; ++i) {
    std::string name = files[i].name;
    if (!validFSPath(name) || name == ".") continue;
    // A repeated name overwrites the earlier bytes.
    files_[name] = std::string_view(files[i].data, files[i].size);
    std::string child = name;
    bool isDir = false;
    // Climbs from the file to the root, adding each level as a child of its parent. For
    // "js/lib/a.js" that is a.js under js/lib, lib under js, and js under ".". The climb stops
    // once an entry already exists, since an earlier name registered its ancestors.
    for (;;) {
      size_t slash = child.rfind('/');
      std::string parent = slash == std::string::npos ? "." : child.substr(0, slash);
      auto& entries = dirs_[parent];
      bool existed = entries.contains(baseOf(child));
      entries[baseOf(child)] = isDir;
      if (existed || parent == ".") break;
      child = parent;
      isDir = true;
    }
  }
}

const std::string_view* EmbeddedFS::find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

Result<std::unique_ptr<File>> EmbeddedFS::open(std::string_view name) const {
  if (!validFSPath(name)) return fail(Error(fmt::format("open {}: invalid argument", name), "", ENOENT));
  // Files are looked up before folders.
  if (auto it = files_.find(name); it != files_.end())
    return std::unique_ptr<File>(new EmbeddedFile_(baseOf(name), it->second));
  if (auto it = dirs_.find(name); it != dirs_.end()) {
    std::vector<FileInfo> entries;
    for (const auto& [child, isDir] : it->second) {
      FileInfo fi;
      fi.name = child;
      fi.isDir = isDir;
      if (!isDir) {
        // Children of the root carry no "./" prefix in files_, so the full name is the child
        // alone.
        std::string full = name == "." ? child : std::string(name) + "/" + child;
        if (auto f = files_.find(full); f != files_.end()) fi.size = static_cast<int64_t>(f->second.size());
      }
      entries.push_back(std::move(fi));
    }
    return std::unique_ptr<File>(new EmbeddedDir(name == "." ? "." : baseOf(name), std::move(entries)));
  }
  return fail(Error(fmt::format("open {}: file does not exist", name), "", ENOENT));
}

}  // namespace vorna::http
