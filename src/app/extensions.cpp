/*
 * Installs three subsystems into the server (link, then proxy, then admin) and collects the handle
 * each install returns, so the returned struct keeps them alive.
 */
#include "app/extensions.h"

#include "proxy/admin/install.h"
#include "proxy/install.h"
#include "proxy/link/install.h"

namespace vorna::app {

InstalledExtensions installExtensions(core::Server& server, const applicationConfig&) {
  InstalledExtensions out;
  out.parts.push_back(proxy::link::install(server));
  out.parts.push_back(proxy::install(server));
  out.parts.push_back(proxy::admin::install(server));
  return out;
}

}  // namespace vorna::app
