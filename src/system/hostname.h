// The host name of the system window: GET /system/hostname reports it and
// whether it can be changed, POST changes it. On Linux a change needs root
// and takes effect at once; afterwards the collector's host facts and the
// desktop monitor's name are refreshed.
//
// The three platform functions are replaceable (tests give fakes, so no test
// ever renames the machine); an absent one is handled as the handlers say.
//
// Thread-safety: requests are not serialised; the handler holds no state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::system {

class Collector;
class MonitorScheduler;

struct HostnameCapability {
  bool Supported = false;
  std::string Reason = "changing the system hostname is not supported on this platform";
  bool RequiresRestart = false;
  int MaxLength = 63;
};

// Error kind of RenameHostname: the change needs more permission (403).
inline constexpr const char* kErrHostnameElevation = "hostname permission";

struct HostnameService {
  std::function<Result<std::string>()> ReadHostname;
  std::function<HostnameCapability()> DetectCapability;
  std::function<Status(const Context&, const std::string&)> RenameHostname;
};

// The Linux functions: gethostname, root as the capability, the platform
// rename (hostnamectl or sethostname + /etc/hostname, 30 s).
HostnameService linuxHostnameService();

// The rule applied to the trimmed name; empty when it passes.
std::string validateSystemHostname(const std::string& name, int maxLength);

class HostnameAPI {
 public:
  // `collector` and `monitor` may be null (nothing to refresh then).
  HostnameAPI(HostnameService service, std::shared_ptr<Collector> collector,
              std::shared_ptr<MonitorScheduler> monitor);
  void apiSystemHostname(http::ResponseWriter& w, http::Request& r);

 private:
  HostnameCapability capability() const;
  void getSystemHostname(http::ResponseWriter& w);
  void setSystemHostname(http::ResponseWriter& w, http::Request& r);

  HostnameService svc_;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<MonitorScheduler> monitor_;
};

}  // namespace vorna::system
