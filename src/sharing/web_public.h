// Hosted web sites as visitors reach them: /@web (the switch to the root
// site), /@web/<id>/…, and serveWebSite, which the domain router and the
// proxy's fall-through call for bound domains and the root site. Every path
// goes through the contained resolver and is served from the checked
// descriptor. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/host.h"
#include "http/handler.h"
#include "sharing/websites.h"

namespace vorna::sharing {

void handleWebSwitch(core::Host& host, http::ResponseWriter& w, http::Request& r);
void handleWebPublic(core::Host& host, http::ResponseWriter& w, http::Request& r);
// `rel`: the path below the site's root (no leading "/" needed).
void serveWebSite(http::ResponseWriter& w, http::Request& r, std::string_view rel, const WebSite& site);

}  // namespace vorna::sharing
