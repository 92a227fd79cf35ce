// The /vra-apps family of the admin API: inspect, install and upgrade of an
// uploaded package, each application's state, run control, wizard,
// configuration, icon and uninstall. A thin layer over the Manager: each
// route receives an upload into a temporary file (streamed to disk, never
// held in memory) or decodes a small JSON body, calls one manager operation
// and answers with the reply envelope; the manager's sentinel errors become
// statuses in writeVRAAPIError only.
//
// Uninstall also forgets the application elsewhere: the install links of the
// catalogues that registered a link store with UninstallHooks, and its
// desktop shortcut. Those steps are logged when they fail and never change
// the answer.
//
// Handlers block (uploads, starts, stops); they run on a worker and use the
// response writer on their own thread only. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "vra/app_config.h"

namespace vorna::core {
class Host;
}
namespace vorna::desktop {
class DesktopStore;
}

namespace vorna::vra {

class Manager;

// The whole upload body, delimiters and other parts included.
inline constexpr int64_t kMaxVRAUploadBytes = 2181038080;  // 2 GiB + 32 MiB
// The wizard values block of an upload, and the configuration body.
inline constexpr size_t kMaxVRAConfigBytes = 262144;
// The optional uninstall body.
inline constexpr size_t kMaxVRAOptionalBodyBytes = 65536;

// A catalogue's install links (where an installed application came from).
class InstallLinkStore {
 public:
  virtual ~InstallLinkStore() = default;
  // Forgets every link of the application; true when any was removed.
  virtual Result<bool> DeleteByAppID(const std::string& id) = 0;
};

// The link stores an uninstall clears, in the order they were added (the
// catalogue subsystems add theirs at start-up: "CasaOS", then "1Panel").
// An absent store is simply never asked.
class UninstallHooks {
 public:
  void addLinkStore(std::string label, std::shared_ptr<InstallLinkStore> store);
  std::vector<std::pair<std::string, std::shared_ptr<InstallLinkStore>>> linkStores() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<InstallLinkStore>>> stores_;
};

struct VRAAdminDeps {
  std::shared_ptr<Manager> manager;               // null: every route answers 503
  std::shared_ptr<desktop::DesktopStore> desktop;  // null: no shortcut to remove
  std::shared_ptr<UninstallHooks> hooks;          // null: no link stores
};

// A received upload: the package in a temporary file that `cleanup` closes
// and deletes (also when the object goes), and the wizard values block.
class VRAUpload {
 public:
  VRAUpload() = default;
  VRAUpload(const VRAUpload&) = delete;
  VRAUpload& operator=(const VRAUpload&) = delete;
  VRAUpload(VRAUpload&& o) noexcept { *this = std::move(o); }
  VRAUpload& operator=(VRAUpload&& o) noexcept;
  ~VRAUpload() { cleanup(); }
  void cleanup();

  std::string path;
  std::optional<SubmittedConfig> values;
};

// Reads the multipart body of `r` part by part into a fresh
// "<uploadDir>/.vra-upload-<digits>.tmp" (the folder made 0700 when
// missing). The body is read through a cap of `maxBytes` (the package part
// too). On failure nothing is left behind.
Result<VRAUpload> receiveVRAUpload(http::Request& r, const std::string& uploadDir,
                                   int64_t maxBytes = kMaxVRAUploadBytes);

// The answer of a manager error (409/404/503/422/400/500 by its sentinel).
void writeVRAAPIError(http::ResponseWriter& w, const Error& e);

// Answers a request whose path below the admin API root is "/vra-apps" or
// begins with "/vra-apps/".
void handleVRAAdminAPI(const VRAAdminDeps& deps, http::ResponseWriter& w, http::Request& r, std::string_view path);

// Adds the family to the host's admin API.
void addVRAAdminAPI(core::Host& host, VRAAdminDeps deps);

}  // namespace vorna::vra
