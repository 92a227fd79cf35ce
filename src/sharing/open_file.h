// Serving an already opened regular file with ranges and conditional
// requests. The descriptor is the one the contained resolver checked, so what
// is served is what was vetted; a file that shrinks or fails to read after
// the status went out ends the connection instead of looking complete.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "files/fd.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::sharing {

// Serves `fd` (a regular file with status `st`) under `name` (the content
// type comes from it unless the caller set one).
void serveOpenFile(http::ResponseWriter& w, http::Request& r, files::Fd fd, const struct stat& st,
                   std::string_view name);

// The modification time of a file's status.
WallTime fileModTime(const struct stat& st);

// User files on a public page must never run script on this origin.
void setInlineSafety(http::ResponseWriter& w);

// The last "/"-separated element of a path.
std::string lastElement(std::string_view path);

}  // namespace vorna::sharing
