// The "/system" family of the admin API: one row per path of the system
// window, the method rules of each, and the family's own 404 for every other
// path below "/system".
#pragma once

#include <memory>

#include "core/admin_api.h"

namespace vorna::system {

class Collector;
class SystemServicesAPI;
class SwapAPI;
class UpdateAPI;
class ProcessCollector;
class PortCollector;
class MonitorScheduler;
class HostnameAPI;
class PortIconsAPI;

// The handlers of the paths that have their own; a null one answers 501
// kNotImplemented.
struct SystemHandlers {
  std::shared_ptr<SystemServicesAPI> services;
  std::shared_ptr<SwapAPI> swap;
  std::shared_ptr<UpdateAPI> update;
  std::shared_ptr<ProcessCollector> processes;
  std::shared_ptr<PortCollector> ports;
  std::shared_ptr<MonitorScheduler> monitor;
  std::shared_ptr<HostnameAPI> hostname;
  std::shared_ptr<PortIconsAPI> portIcons;
};

inline constexpr const char* kSystemNotFound = "系统管理接口不存在";
inline constexpr const char* kMethodNotAllowed = "接口不支持此请求方法";
// Paths whose handlers are not part of this build yet.
inline constexpr const char* kNotImplemented = "该系统管理接口尚未提供";

void registerSystemRoutes(core::AdminAPI& api, std::shared_ptr<Collector> collector, SystemHandlers handlers = {});

}  // namespace vorna::system
