// The fnOS rows of the admin API: the list (with a forced rescan), one
// application, its live status and its icon. The registry's icon URLs name
// the built-in admin prefix; answers rebase them onto the configured base.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/host.h"
#include "fnos/registry.h"

namespace vorna::fnos {

void addAPIRows(core::Host& host, std::shared_ptr<Registry> registry);

// "/@admin/…" onto `base` (unchanged for an empty base or "/@admin").
std::string rebaseFnosIconURL(std::string_view url, std::string_view base);

// The Content-Type of an icon by its extension, "" to let the file server choose.
std::string fnosIconContentType(std::string_view path);

}  // namespace vorna::fnos
