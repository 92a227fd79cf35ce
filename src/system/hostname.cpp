/*
 * Serves the system host name over HTTP and holds the rule a new name must pass. The Linux service
 * reads the name, treats running as root as the capability, and renames through the platform.
 * HostnameAPI answers GET with the name and capability. For POST it checks the capability first,
 * then parses and validates the body, renames and reads the name back to verify it. Only after
 * that does it refresh the collector's and monitor's cached names. Each of the three service
 * functions may be absent; the handlers then report an empty name or refuse the change.
 */
#include "system/hostname.h"

#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "platform/hostname.h"
#include "system/collector.h"
#include "system/monitor.h"
#include "system/text_fields.h"

namespace vorna::system {
namespace {

constexpr const char* kHostnameNotSupported = "changing the system hostname is not supported on this platform";

// Builds the reply object for both GET and a successful POST, so both share one shape.
Json hostnameStatusJSON(const std::string& name, const HostnameCapability& c) {
  Json j = Json::object();
  j["hostname"] = name;
  j["supported"] = c.Supported;
  j["reason"] = c.Reason;
  j["requires_restart"] = c.RequiresRestart;
  j["max_length"] = c.MaxLength;
  return j;
}

}  // namespace

HostnameService linuxHostnameService() {
  // The handler maps kErrHostnameElevation to 403; this check stops the build if the platform's
  // error kind ever differs, which would otherwise turn permission errors into 500.
  static_assert(std::string_view(kErrHostnameElevation) == platform::kErrHostnamePermission);
  HostnameService s;
  s.ReadHostname = [] { return platform::readHostname(); };
  s.DetectCapability = [] {
    HostnameCapability c;
    c.Supported = platform::processIsRoot();
    c.Reason = c.Supported ? "" : "Vorna must run as root to change the host name";
    c.RequiresRestart = false;
    // 63 is the longest name validateSystemHostname accepts from this service.
    c.MaxLength = 63;
    return c;
  };
  s.RenameHostname = [](const Context& ctx, const std::string& name) { return platform::renameHostname(ctx, name); };
  return s;
}

// Checks run in order, so an empty name reports "required" before any length or character test.
std::string validateSystemHostname(const std::string& name, int maxLength) {
  if (name.empty()) return "hostname is required";
  if (static_cast<int>(name.size()) > maxLength) return "hostname is too long";
  if (!platform::isHostnameLabel(name))
    return "hostname must contain only ASCII letters, digits, and hyphens, and must begin and end with a letter or "
           "digit";
  return "";
}

HostnameAPI::HostnameAPI(HostnameService service, std::shared_ptr<Collector> collector,
                         std::shared_ptr<MonitorScheduler> monitor)
    : svc_(std::move(service)), collector_(std::move(collector)), monitor_(std::move(monitor)) {}

HostnameCapability HostnameAPI::capability() const {
  HostnameCapability c;
  // With no DetectCapability the struct defaults apply: unsupported, with the default reason.
  if (svc_.DetectCapability) c = svc_.DetectCapability();
  // A MaxLength of 0 or less would reject every name, so it falls back to 63.
  if (c.MaxLength < 1) c.MaxLength = 63;
  return c;
}

void HostnameAPI::apiSystemHostname(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return getSystemHostname(w);
  if (r.method == "POST") return setSystemHostname(w, r);
  // Any other method gets 405.
  core::jsonError(w, "hostname API only supports GET and POST", 405);
}

void HostnameAPI::getSystemHostname(http::ResponseWriter& w) {
  std::string name;
  if (svc_.ReadHostname) {
    auto n = svc_.ReadHostname();
    if (!n) return core::jsonError(w, "failed to read the system hostname", 500);
    // Read names are trimmed, since the read may include surrounding whitespace or a newline.
    name = trimSpace(*n);
  }
  core::jsonOK(w, hostnameStatusJSON(name, capability()));
}

void HostnameAPI::setSystemHostname(http::ResponseWriter& w, http::Request& r) {
  HostnameCapability cap = capability();
  // Refused before the body is read, with the capability's reason or the default text if that is
  // empty.
  if (!cap.Supported) return core::jsonError(w, firstNonEmpty({cap.Reason, kHostnameNotSupported}), 501);
  // At most 4096 bytes, strict parsing and only the "hostname" key; unknown keys, trailing data,
  // oversize bodies and non-JSON all end in a 400.
  auto body = core::readJSONBody(r, {.limit = 4096, .strict = true, .known = {"hostname"}});
  std::string requested;
  if (!body) return core::replyBodyError(w, body.error(), "invalid hostname request");
  // A missing key leaves the name empty, which validation reports as required.
  if (auto it = body->find("hostname"); it != body->end()) {
    if (!it->is_string()) return core::jsonError(w, "invalid hostname request", 400);
    requested = trimSpace(it->get<std::string>());
  }
  if (auto msg = validateSystemHostname(requested, cap.MaxLength); !msg.empty()) return core::jsonError(w, msg, 400);
  if (!svc_.RenameHostname) return core::jsonError(w, "hostname change is unavailable", 501);
  if (auto s = svc_.RenameHostname(r.ctx, requested); !s)
    return core::jsonError(w, s.error().message(), s.error().is(kErrHostnameElevation) ? 403 : 500);
  std::string name = requested;
  if (svc_.ReadHostname) {
    auto n = svc_.ReadHostname();
    // Without a restart the new name should already be readable, so a failed read is an error.
    // With a restart pending the reply carries an empty name instead.
    if (!n) {
      if (!cap.RequiresRestart)
        return core::jsonError(w, "hostname changed, but the system value could not be verified", 500);
      name.clear();
    } else {
      name = trimSpace(*n);
      // The read-back is compared ignoring case; when a restart is needed the old name can still
      // be in place, so no match is required.
      if (!cap.RequiresRestart && !equalFold(name, requested))
        return core::jsonError(w, "hostname change did not take effect", 500);
    }
  }
  // Caches are refreshed only after the rename succeeded and, where possible, was verified.
  if (collector_) collector_->invalidateHostnameCaches();
  if (monitor_) {
    // An unknown name (read failed or absent) makes the monitor drop its cached name instead of
    // storing an empty one.
    if (!name.empty()) monitor_->setHostname(name);
    else monitor_->invalidateHostname();
  }
  // The reply shows the capability as supported with no reason, since the change just went
  // through.
  cap.Supported = true;
  cap.Reason.clear();
  core::jsonOK(w, hostnameStatusJSON(name, cap));
}

}  // namespace vorna::system
