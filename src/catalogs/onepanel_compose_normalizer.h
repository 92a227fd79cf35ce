// Turns the Compose file of a 1Panel catalogue version into the restricted
// form a VRA Compose application runs: install form values substituted, one
// primary service whose single TCP container port is published as
// ${VORNA_PORT}, relative binds under ${VORNA_DATA_DIR}, no container names,
// restarts, external resources or extension keys, and only the variables of
// the application environment left for Compose to fill.
//
// The file is untrusted code that Docker runs as root, so it is checked as
// Compose will read it: one YAML document, aliases and merge keys resolved
// first (bounded against alias bombs), variables substituted before any rule
// reads a value, host access refused, service and top-level keys
// allow-listed.
//
// Pure: no input or output, no state; safe to call from many threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "catalogs/onepanel_form_values.h"

namespace vorna::catalogs::onepanel {

// Part of every remembered compatibility verdict: raise it whenever a rule
// refuses something it accepted before, so every application is checked
// again by the new build.
inline constexpr int kComposeRulesVersion = 2;

struct NormalizedCompose {
  std::string compose;         // the re-encoded Compose file
  std::string primaryService;  // the one service that publishes HTTP
  int containerPort = 0;       // its container port, 1..65535
  std::string openPath;        // always "/"
};

// Errors are the plain texts the store shows as the reason an application is
// hidden or cannot be installed.
Result<NormalizedCompose> NormalizeCompose(std::string_view bytes, const FormValues& formValues);

}  // namespace vorna::catalogs::onepanel
