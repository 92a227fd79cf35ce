// GET and POST on "/system/swap": the host's system swap and the rules of a
// change. The handler works against a SwapService (three functions, each may
// be absent); on Linux the service is read-only: it reports what /proc/swaps
// and /proc/meminfo say and never switches or resizes anything (no swapon,
// no mkswap, no edit of /etc/fstab), with a reason that tells why.
//
// Thread-safety: SwapAPI serialises every swap request, reads included, with
// one lock held across the service calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::system {

class Collector;

// The three fixed errors of a swap service, recognised by kind (the kind is
// the text).
inline constexpr const char* kErrSwapPermission = "swap changes require root permission";
inline constexpr const char* kErrSwapResizeUnsafe = "the current system swap cannot be resized safely";
inline constexpr const char* kErrSwapUnsupported = "swap management is only supported on Linux";

inline constexpr const char* kSwapNotSupportedHere = "swap changes are not supported on this platform";
inline constexpr const char* kSwapInContainer = "swap changes are not available inside a container";

inline constexpr uint64_t kSwapMinSizeMB = 64;
inline constexpr uint64_t kSwapMaxSizeMB = 1048576;

struct SwapStatus {
  bool supported = false;
  bool canToggle = false;
  bool canResize = false;
  bool configured = false;
  std::string reason;
  bool enabled = false;
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t sizeMB = 0;
  std::string path = "/swapfile";
  std::string type;
  std::vector<std::string> paths;
  uint64_t minSizeMB = kSwapMinSizeMB;
  uint64_t maxSizeMB = kSwapMaxSizeMB;

  Json toJson() const;
};

struct SwapCapability {
  bool Supported = false;
  bool CanChange = false;
  bool CanResize = false;
  std::string Reason;
};

struct SwapService {
  std::function<SwapCapability()> DetectCapability;
  std::function<Result<SwapStatus>()> ReadStatus;
  // enabled, size in megabytes (0: the request gave none).
  std::function<Status(const Context&, bool, uint64_t)> SetEnabled;
};

SwapStatus mergeSystemSwapStatus(const SwapStatus& base, const SwapStatus& read);

// /proc/swaps as a status: every entry's path (octal escapes decoded), the
// first entry's path and type, sizes summed. Meminfo's SwapTotal and
// SwapFree (kB), when given, are the sizes instead.
struct MeminfoSwap {
  uint64_t totalKB = 0, freeKB = 0;
};
SwapStatus parseProcSwaps(std::string_view text, const std::optional<MeminfoSwap>& meminfo);

struct LinuxSwapOptions {
  std::string root = "/";  // the host's "/" (a fixture tree in tests)
  bool isRoot = false;     // the program runs as root
};
// The read-only Linux service: supported, never changeable; the reason names
// the container when the program runs inside one, else the missing root
// permission, else that changes are not supported here.
SwapService linuxSwapService(LinuxSwapOptions opts);
// Whether the folder `root` describes a container's view of the host.
bool runsInContainer(const std::string& root);

class SwapAPI {
 public:
  // `collector` may be null (tests); its swap caches are cleared after a change.
  SwapAPI(SwapService service, std::shared_ptr<Collector> collector);

  void apiSystemSwap(http::ResponseWriter& w, http::Request& r);

 private:
  SwapCapability capability() const;
  void getSystemSwap(http::ResponseWriter& w);
  void setSystemSwap(http::ResponseWriter& w, http::Request& r);

  SwapService service_;
  std::shared_ptr<Collector> collector_;
  std::mutex swapMu_;
};

}  // namespace vorna::system
