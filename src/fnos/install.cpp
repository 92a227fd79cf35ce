#include "fnos/install.h"

#include "core/reply.h"

namespace vorna::fnos {

std::unique_ptr<core::Subsystem> install(core::Host& host) {
  host.setCapability("fnos_supported", false);
  // Everything that begins with these characters ("/fnos-apps",
  // "/fnos-apps/…", "/fnos-apps-…") gets the plain 404 of an unsupported
  // feature, never the envelope of an unknown call.
  host.api().pattern("", "/fnos-apps{}",
                     [](http::ResponseWriter& w, http::Request&, const core::APICall&) { core::plainNotFound(w); });
  return std::make_unique<core::Subsystem>();
}

}  // namespace vorna::fnos
