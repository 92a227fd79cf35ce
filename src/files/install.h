// The files-and-sharing subsystem: the file manager's admin routes (api.h),
// the hourly purge of expired share links, and the typed operations on its
// records (records.h). Offers FileRoutes to later parts (the task list that
// downloads report to).
#pragma once

#include <memory>

#include "core/host.h"
#include "files/api.h"

namespace vorna::files {

std::unique_ptr<core::Subsystem> install(core::Host& host, FilesOptions opts = {});

}  // namespace vorna::files
