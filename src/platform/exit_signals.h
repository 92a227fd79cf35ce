// SIGINT and SIGTERM as an orderly exit request of the desktop host; SIGHUP
// ignored (a closed terminal does not end the service).
//
// The handlers only write the signal number into a non-blocking pipe (the
// self-pipe pattern); the desktop host's message loop reads it. Handlers,
// unlike an ignored disposition or a blocked mask, are reset by exec, so
// children start with the default signal behaviour.
#pragma once

#include "base/error.h"

namespace vorna::platform {

// Installs the handlers once for the process; later calls do nothing.
Status installExitSignalHandlers();

// The read end of the pipe (non-blocking, close-on-exec): each byte is the
// number of a received SIGINT or SIGTERM. -1 before installation.
int exitSignalReadFd();

// Reads one pending exit signal without waiting: its number, or 0 for none.
int takeExitSignal();

}  // namespace vorna::platform
