// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file.h"

namespace vorna {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorna-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return joinPath(path_, name); }
  // Writes `text` to file(name) (0644); false on failure.
  bool write(const std::string& name, std::string_view text) const { return writeFile(file(name), text, 0644).has_value(); }
  // The text of file(name), "" when it cannot be read.
  std::string read(const std::string& name) const {
    auto t = readFile(file(name));
    return t ? *t : std::string();
  }

 private:
  std::string path_;
};

}  // namespace vorna
