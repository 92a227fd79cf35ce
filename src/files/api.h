// The admin API rows of the file manager (files/…): listing and details,
// operations, content, favourites and remembered open files.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/host.h"
#include "files/content.h"

namespace vorna::files {

struct FilesOptions {
  // Where a listing without a path starts (the user's home folder, else "/").
  std::string startDir = "/";
};

// Shared with later parts of the subsystem: the task list that downloads
// report to plugs in here.
class FileRoutes {
 public:
  explicit FileRoutes(FilesOptions opts) : opts_(std::move(opts)) {}
  void setDownloadTasks(std::shared_ptr<DownloadTasks> tasks);
  std::shared_ptr<DownloadTasks> downloadTasks() const;
  const FilesOptions& options() const { return opts_; }

 private:
  FilesOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<DownloadTasks> tasks_;
};

// Adds the files/ rows to the admin API.
void registerFileRoutes(core::Host& host, const std::shared_ptr<FileRoutes>& routes);

void apiFileList(http::ResponseWriter& w, http::Request& r, const std::string& startDir);
void apiFileStat(http::ResponseWriter& w, http::Request& r);
void apiFileUsers(http::ResponseWriter& w, http::Request& r);
void apiFileMkdir(http::ResponseWriter& w, http::Request& r);
void apiFileTouch(http::ResponseWriter& w, http::Request& r);
void apiFileRename(http::ResponseWriter& w, http::Request& r);
void apiFileDelete(http::ResponseWriter& w, http::Request& r);
void apiFileMove(http::ResponseWriter& w, http::Request& r);
void apiFileCopy(http::ResponseWriter& w, http::Request& r);
void apiFileChmod(http::ResponseWriter& w, http::Request& r);
void apiGetFileFavorites(http::ResponseWriter& w, core::Store& store);
void apiSetFileFavorites(http::ResponseWriter& w, http::Request& r, core::Store& store);
void apiGetFileOpenFiles(http::ResponseWriter& w, core::Store& store);
void apiSetFileOpenFiles(http::ResponseWriter& w, http::Request& r, core::Store& store);

}  // namespace vorna::files
