/*
 * Keeps the one HostedSites reader in a function-local static: its constructor registers it, and
 * hostedSites() asks it, or returns none.
 */
#include "proxy/hosted_sites.h"

#include <stdexcept>

namespace vorna::proxy {
namespace {

const HostedSites*& reader() {
  static const HostedSites* r = nullptr;
  return r;
}

}  // namespace

HostedSites::HostedSites() {
  if (reader()) throw std::logic_error("a second reader of hosted web sites");
  reader() = this;
}

std::vector<HostedSite> hostedSites(const core::Config& c) {
  const HostedSites* r = reader();
  return r ? r->list(c) : std::vector<HostedSite>{};
}

}  // namespace vorna::proxy
