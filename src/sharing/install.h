// The sharing subsystem: share links (records, admin rows, the public
// /@share/ pages with previews, downloads and ZIP streams) and hosted web
// sites (records, admin rows, /@web, /@web/<id>/, bound domains and the
// root site through the backend proxy's hooks), and the public prefix the
// pages load their assets from.
#pragma once

#include <memory>

#include "core/host.h"

namespace vorna::sharing {

// Needs the proxy subsystem installed before it (for the domain router's
// and the fall-through's web-site hook); without it sites answer only
// under /@web/.
std::unique_ptr<core::Subsystem> install(core::Host& host);

}  // namespace vorna::sharing
