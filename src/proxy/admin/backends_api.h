// The backends admin API: list, create or replace, delete, enable or disable,
// choose the default, and allow or forbid entry switching. Its rows join the
// admin API table (see install), behind the admin session check.
//
// A refused record answers 400 and an unknown backend 404 (400 for the
// default), a failed or refused write of config.json 500 — and a failed write
// changes nothing, in memory or on disk.
//
// Thread-safety: handlers run on any request thread; the store serialises the
// writes. Detection runs before the store is touched, outside any lock.
// Lifetime: owned by the proxy subsystem, which outlives serving.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "proxy/config_records.h"
#include "core/host.h"
#include "http/handler.h"

namespace vorna::proxy::admin {

// Request bodies of these handlers are small records; anything larger is refused.
inline constexpr size_t kBackendsBodyLimit = 1 << 20;

struct BackendsAPIOptions {
  // How long detection may look at a backend while a save waits.
  std::chrono::milliseconds detectTimeout{2000};
  // Runs detection on a record about to be saved (tests may replace it).
  std::function<void(const Context&, Backend*)> detect;
};

class BackendsAPI {
 public:
  explicit BackendsAPI(core::Host& host, BackendsAPIOptions opts = {});

  // Adds the rows of these handlers to the admin API table.
  void addRows(core::AdminAPI& api);

  void apiListBackends(http::ResponseWriter& w, http::Request& r);
  // `pathID`: the id of PUT /backends/{id} (empty for POST /backends).
  void apiUpsertBackend(http::ResponseWriter& w, http::Request& r, const std::string& pathID);
  void apiDeleteBackend(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiToggleBackend(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiSetDefault(http::ResponseWriter& w, http::Request& r);
  void apiSetAllowSwitchEntry(http::ResponseWriter& w, http::Request& r);

 private:
  core::Host& host_;
  BackendsAPIOptions opts_;
};

// The status of a failed backend operation: 500 for a failed or refused
// write of config.json, else the handler's own `fallback`.
int backendErrorStatus(const Error& err, int fallback);

}  // namespace vorna::proxy::admin
