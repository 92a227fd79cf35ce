#include "files/install.h"

#include "base/log.h"
#include "files/archives.h"
#include "files/records.h"
#include "files/tasks.h"
#include "files/transfer.h"
#include "files/uploads.h"

namespace vorna::files {

std::unique_ptr<core::Subsystem> install(core::Host& host, FilesOptions opts) {
  core::Host* h = &host;
  host.background().every("share-purge", std::chrono::hours(1), [h](const Context&) {
    int n = purgeExpiredShares(h->store(), h->options().now());
    if (n > 0) log::printf("[share] purged {} expired shares", n);
  });
  auto routes = std::make_shared<FileRoutes>(std::move(opts));
  registerFileRoutes(host, routes);
  // The task center is made on first use; downloads and the task routes share it.
  auto tasks = std::make_shared<TaskCenter>(host.data().root(), host.options().now);
  routes->setDownloadTasks(tasks);
  host.api().family("/tasks", [tasks](http::ResponseWriter& w, http::Request& r, const core::APICall& call) {
    handleTaskAPI(w, r, call.path, *tasks);
  });
  host.provide(tasks);
  auto uploads = std::make_shared<Uploads>(host.options().now, &host.background());
  host.api().exact("POST", "/files/upload", [uploads](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    uploads->apiFileUploadChunk(w, r);
  });
  host.api().exact("POST", "/files/upload/finish",
                   [uploads](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
                     uploads->apiFileUploadFinish(w, r);
                   });
  host.api().exact("POST", "/files/upload/batch",
                   [uploads](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
                     uploads->apiFileUploadBatch(w, r);
                   });
  host.provide(uploads);
  host.api().exact("POST", "/files/compress", [](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    apiFileCompress(w, r);
  });
  host.api().exact("POST", "/files/extract", [](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    apiFileExtract(w, r);
  });
  host.api().exact("POST", "/files/transfer", [](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    apiFileTransfer(w, r);
  });
  host.provide(routes);
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::files
