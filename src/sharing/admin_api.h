// The admin API rows of share links (shares…) and hosted web sites
// (websites…, root-web). Handlers read their JSON bodies with the admin
// API's reader (JSON content type, size cap, nesting limit, lenient members).
#pragma once

#include "core/host.h"

namespace vorna::sharing {

void addShareRows(core::Host& host);
void addWebSiteRows(core::Host& host);

}  // namespace vorna::sharing
