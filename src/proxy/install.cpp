#include "proxy/install.h"

#include "proxy/addons/login_addons.h"

namespace vorna::proxy {

std::shared_ptr<BackendProxy> install(core::Server& server) {
  auto proxy = std::make_shared<BackendProxy>(server, defaultForwarder());
  addons::installLoginAddons(server, *proxy);
  server.ext().proxy = [proxy](http::ResponseWriter& w, http::Request& r) { proxy->handleProxy(w, r); };
  server.ext().domainRouter = [proxy](http::Handler inner) { return proxy->domainRouter(std::move(inner)); };
  return proxy;
}

}  // namespace vorna::proxy
