// fnOS applications in the program. At start the application root (by
// default /var/apps) decides once whether fnOS support is on: with it the
// admin API rows, the socket proxy under /app/ and the CGI gateway under
// /cgi/ are installed and the session reply says "fnos_supported": true;
// without it every admin path beginning "/fnos-apps" answers the plain 404
// and /app/ and /cgi/ stay with the backend proxy.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/host.h"

namespace vorna::fnos {

struct Options {
  // The application root as configured (VORNA_FNOS_APPS_DIR); empty: /var/apps.
  std::string root;
  // The values of LC_ALL, LC_MESSAGES and LANG, for the applications' names.
  std::vector<std::string> locale;
  // How long an application may take before its answer's header block
  // (socket applications and CGI scripts).
  std::chrono::milliseconds headerTimeout{30'000};
};

std::unique_ptr<core::Subsystem> install(core::Host& host, Options opts = {});

}  // namespace vorna::fnos
