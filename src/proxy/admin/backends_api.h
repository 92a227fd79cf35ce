// The backends admin API: list, create or replace, delete, enable or disable,
// choose the default, and allow or forbid entry switching. Reached through the
// admin API dispatcher after the session check; `handle` takes exactly the
// rows of these paths, in the dispatcher's order.
//
// Thread-safety: handlers run on any request thread; the store serialises the
// writes. Detection runs before the store is touched, outside any lock.
// Lifetime: must outlive the server it is installed into.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "core/config.h"
#include "core/server.h"
#include "http/handler.h"

namespace vorna::proxy::admin {

// Request bodies of these handlers are small records; anything larger is refused.
inline constexpr size_t kBackendsBodyLimit = 1 << 20;

struct BackendsAPIOptions {
  // How long detection may look at a backend while a save waits.
  std::chrono::milliseconds detectTimeout{2000};
  // Runs detection on a record about to be saved (tests may replace it).
  std::function<void(const Context&, core::Backend*)> detect;
};

class BackendsAPI {
 public:
  explicit BackendsAPI(core::Server& server, BackendsAPIOptions opts = {});

  // True when `apiPath` and the method belong to one of these handlers (which
  // then answered the request).
  bool handle(const std::string& apiPath, http::ResponseWriter& w, http::Request& r);

  void apiListBackends(http::ResponseWriter& w, http::Request& r);
  void apiUpsertBackend(http::ResponseWriter& w, http::Request& r, const std::string& apiPath);
  void apiDeleteBackend(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiToggleBackend(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiSetDefault(http::ResponseWriter& w, http::Request& r);
  void apiSetAllowSwitchEntry(http::ResponseWriter& w, http::Request& r);

  // Adds the expiring route cookie, so the next request falls back to the default.
  void clearRouteCookie(http::ResponseWriter& w, const http::Request& r);

 private:
  core::Server& server_;
  BackendsAPIOptions opts_;
};

}  // namespace vorna::proxy::admin
