/*
 * Installs the files subsystem into the host. It creates the work journal and makes it the process
 * journal, sweeps it once at start and then hourly, and registers the file routes with a task
 * center for tracked downloads. It also mounts the /tasks family, the upload, compress, extract
 * and transfer routes, and hands the shared objects to the host. The returned subsystem clears the
 * process journal when it is destroyed.
 */
#include "files/install.h"

#include "base/log.h"
#include "files/archives.h"
#include "files/records.h"
#include "files/tasks.h"
#include "files/transfer.h"
#include "files/uploads.h"
#include "files/work_journal.h"

namespace vorna::files {

namespace {
// The work journal's file in the data directory.
constexpr std::string_view kWorkJournalName = "work-entries.log";

// Gives the process journal back when the subsystem goes.
class FilesSubsystem final : public core::Subsystem {
 public:
  explicit FilesSubsystem(std::shared_ptr<WorkJournal> journal) : journal_(std::move(journal)) {}
  ~FilesSubsystem() override { clearWorkJournal(journal_.get()); }

 private:
  // A shared reference keeps the journal alive at least as long as the subsystem that clears it.
  std::shared_ptr<WorkJournal> journal_;
};
}  // namespace

std::unique_ptr<core::Subsystem> install(core::Host& host, FilesOptions opts) {
  // Partial copies and staged uploads that a killed run left behind: swept at
  // start and hourly.
  auto journal = std::make_shared<WorkJournal>(host.data().file(kWorkJournalName), host.options().now);
  setWorkJournal(journal);
  // The sweep lambda captures the journal by shared pointer, so both background jobs keep it
  // alive; it logs only when entries were removed.
  auto sweepWork = [journal](const Context&) {
    int n = journal->sweep();
    if (n > 0) log::printf("[files] removed {} leftover work entries", n);
  };
  host.background().run("work-sweep-start", sweepWork);
  host.background().every("work-sweep", std::chrono::hours(1), sweepWork);
  host.provide(journal);
  auto routes = std::make_shared<FileRoutes>(std::move(opts));
  registerFileRoutes(host, routes);
  // The task center is made on first use; downloads and the task routes share it.
  auto tasks = std::make_shared<TaskCenter>(host.data().root(), host.options().now);
  // The routes report downloads to this same task center, so tracked downloads appear under the
  // /tasks routes.
  routes->setDownloadTasks(tasks);
  // Every path under /tasks reaches one handler, which tells the calls apart by call.path.
  host.api().family("/tasks", [tasks](http::ResponseWriter& w, http::Request& r, const core::APICall& call) {
    handleTaskAPI(w, r, call.path, *tasks);
  });
  host.provide(tasks);
  // The host's background runner is passed by address, so it must stay valid for as long as the
  // uploads object lives.
  auto uploads = std::make_shared<Uploads>(host.options().now, &host.background());
  // Each upload route captures the shared uploads object, so all three routes keep their staged
  // state in one place.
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
  // Compress, extract and transfer are plain functions that capture no state.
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
  return std::make_unique<FilesSubsystem>(journal);
}

}  // namespace vorna::files
