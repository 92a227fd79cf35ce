// The host name of this machine: read, and change it for good. A change goes
// through `hostnamectl set-hostname` (argument vector, "--" before the name)
// when systemd runs, otherwise sethostname(2) plus the host-name file,
// written through the atomic writer with its mode kept (or in place when the
// file is a mount point, as a container's bind-mounted /etc/hostname is).
// Every change has a deadline (30 s by default).
//
// The name must already be one DNS label of ASCII letters, digits and
// hyphens; renameHostname checks that again and refuses anything else, so
// no other text ever reaches the tool or the kernel.
//
// Thread-safe (no state).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vorna::platform {

// Error kind: the change needs root (EPERM/EACCES, or the tool said so).
inline constexpr const char* kErrHostnamePermission = "hostname permission";

struct HostnameOptions {
  std::string systemdMarker = "/run/systemd/system";
  std::string hostnameFile = "/etc/hostname";
  std::string hostnamectl = "hostnamectl";
  std::chrono::milliseconds deadline{30000};
};

// gethostname(2), trimmed.
Result<std::string> readHostname();
// The process runs as root (effective uid 0).
bool processIsRoot();
// One label: 1..63 bytes of [A-Za-z0-9-], not starting or ending with "-".
bool isHostnameLabel(std::string_view name);
Status renameHostname(const Context& ctx, const std::string& name, const HostnameOptions& opts = {});

}  // namespace vorna::platform
