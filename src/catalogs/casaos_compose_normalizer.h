// Turns the Compose file of a CasaOS store application into the restricted
// form a VRA Compose application runs: one main service whose single HTTP
// container port is published as ${VORNA_PORT}, data under ${VORNA_DATA_DIR},
// only the variables of the application environment, no restart policy, no
// build, privileges, host namespaces, host paths, devices or Docker socket.
//
// The file is untrusted code that Docker runs as root, so it is checked as
// Compose will read it: one YAML document, aliases and merge keys resolved
// first (bounded against alias bombs), variables substituted before any rule
// reads a value, service and volume/network keys allow-listed.
//
// Pure: no input or output, no state; safe to call from many threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/yaml.h"
#include "catalogs/compose_rules.h"

namespace vorna::catalogs::casaos {

// Nodes of the file once its aliases are expanded.
inline constexpr size_t kMaxNormalizedComposeNodes = compose::kMaxExpandedNodes;

// Part of every remembered compatibility verdict: raise it whenever a rule
// refuses something it accepted before, so every application is checked
// again by the new build.
inline constexpr int kComposeRulesVersion = 3;

struct NormalizedCompose {
  std::string compose;      // the re-encoded Compose file
  std::string mainService;  // `main` of x-casaos
  int containerPort = 0;    // the main service's one HTTP container port
  std::string openPath;     // from `index`; begins with "/"
  std::string scheme;       // always "http"
  std::string title;        // localised texts of x-casaos, possibly empty
  std::string description;
  std::string icon;
};

// Errors are the plain texts a store shows as the reason an application is
// hidden or cannot be installed.
Result<NormalizedCompose> NormalizeCompose(std::string_view bytes);

// The text of a `title`, `description` or `icon` value: a scalar's trimmed
// text, or from a mapping of locale to text the first non-empty of zh_cn, zh,
// zh_hans, en_us, en, default (keys trimmed, lower-cased, "-" as "_"), else
// the value of the smallest key. Empty for anything else.
std::string localizedText(const YAMLNode* node);

}  // namespace vorna::catalogs::casaos
