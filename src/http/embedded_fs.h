// The static front-end tree compiled into the program. The build (static/
// CMakeLists.txt) turns every file under static/ into read-only bytes and a
// table of EmbeddedFile records; embeddedFS() serves that table as an FS.
// Link `vorna_static` to get embeddedFS().
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "http/fs.h"

namespace vorna::http {

struct EmbeddedFile {
  const char* name;  // io/fs name, e.g. "js/app.js"
  const char* data;
  size_t size;
};

// An FS over a table of files; folders are derived from the names. Entries
// carry no modification time (like Go's embed.FS). Thread-safe after construction.
class EmbeddedFS : public FS {
 public:
  EmbeddedFS(const EmbeddedFile* files, size_t count);
  Result<std::unique_ptr<File>> open(std::string_view name) const override;
  // The bytes of a file, or nullptr when it is missing or a folder.
  const std::string_view* find(std::string_view name) const;
  size_t fileCount() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, std::map<std::string, bool>, std::less<>> dirs_;  // folder → child name → isDir
};

// The compiled static tree (defined by the vorna_static library).
const EmbeddedFS& embeddedFS();

}  // namespace vorna::http
