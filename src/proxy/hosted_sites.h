// Hosted web sites as the proxy routes to them. Their records belong to the
// subsystem that serves them (the proxy cannot include it: it sits above);
// that subsystem registers one reader, statically, like a config record.
// Without a reader there are no hosted sites.
//
// Thread-safety: the reader is registered before main and only read after.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/config.h"

namespace vorna::proxy {

struct HostedSite {
  size_t index = 0;  // its place in the owner's list of the same configuration
  std::string id;
  bool enabled = false;
  std::vector<std::string> domains;
};

class HostedSites {
 public:
  HostedSites(const HostedSites&) = delete;
  HostedSites& operator=(const HostedSites&) = delete;
  // The sites of `c` in their stored order.
  virtual std::vector<HostedSite> list(const core::Config& c) const = 0;

 protected:
  // Registers this reader; a second one is a programming error.
  HostedSites();
  ~HostedSites() = default;
};

// The hosted sites of `c` (none without a registered reader).
std::vector<HostedSite> hostedSites(const core::Config& c);

}  // namespace vorna::proxy
