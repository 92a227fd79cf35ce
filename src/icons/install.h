// The website icon subsystem's entry: owns the icon resolver (created on
// first use) and offers it to later subsystems as icons::IconService; adds
// the admin API row GET /icon/diagnostics.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/host.h"
#include "icons/resolver.h"

namespace vorna::icons {

// The resolver of the process, built on first use (Host::find<IconService>()).
class IconService {
 public:
  IconService(std::string dataDir, IconResolverOptions opts);
  IconResolver& resolver();

 private:
  std::string dataDir_;
  IconResolverOptions opts_;
  std::once_flag once_;
  std::unique_ptr<IconResolver> resolver_;
};

std::unique_ptr<core::Subsystem> install(core::Host& host);

}  // namespace vorna::icons
