// The stricter rules a Compose file of a catalogue package must pass on top
// of the package rules: such a file is code from the catalogue's publisher
// that Docker runs as root. Binds only below ${VORNA_DATA_DIR} (or named
// volumes); no devices, capabilities, security options, kernel settings,
// other runtimes or host namespaces. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::catalogs::vornaapps {

// The rule a Compose file's text breaks, or none.
Status checkCatalogCompose(std::string_view text);
// Unpacks the docker package at `packagePath` into a temporary folder of
// `workDir` (removed again) and checks its Compose file; nothing for other
// runtimes.
Status checkCatalogPackage(const std::string& packagePath, const std::string& workDir);

}  // namespace vorna::catalogs::vornaapps
