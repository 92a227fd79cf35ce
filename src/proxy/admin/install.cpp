/*
 * Creates a BackendsAPI and puts a lambda forwarding each admin call to it into the server's
 * backendsAPI slot.
 */
#include "proxy/admin/install.h"

namespace vorna::proxy::admin {

std::shared_ptr<BackendsAPI> install(core::Server& server, BackendsAPIOptions opts) {
  auto api = std::make_shared<BackendsAPI>(server, std::move(opts));
  server.ext().backendsAPI = [api](const std::string& apiPath, http::ResponseWriter& w, http::Request& r) {
    return api->handle(apiPath, w, r);
  };
  return api;
}

}  // namespace vorna::proxy::admin
