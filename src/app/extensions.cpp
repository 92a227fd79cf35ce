#include "app/extensions.h"

namespace vorna::app {

void installExtensions(core::Server& server, const applicationConfig& cfg) {
  (void)server;
  (void)cfg;
}

}  // namespace vorna::app
