// Runs an outside program as a child: an argument vector (no shell), a
// working folder, the scrubbed environment, a context that kills it, and a
// cap on the output kept. Standard output and standard error go into one
// buffer in the order written, or into two when the caller reads a format
// from standard output that diagnostics must not interleave with.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna::platform {

// Error kinds of runCommand.
inline constexpr const char* kErrProgramNotFound = "program not found";
inline constexpr const char* kErrCommandExit = "command exited";
inline constexpr const char* kErrCommandCanceled = "command canceled";
inline constexpr const char* kErrCommandDeadline = "command deadline exceeded";

struct CommandSpec {
  // A name found on PATH, or a path (anything holding "/").
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::string dir;                // working folder; empty: the program's own
  // NAME=value entries; empty: the scrubbed environment of this process.
  std::vector<std::string> env;
  // Output past this many bytes is read and dropped.
  size_t maxOutput = size_t(1) << 20;
  // Standard error into CommandOutput::errors (capped alike) instead of
  // `output`.
  bool separateErrors = false;
};

struct CommandOutput {
  std::string output;
  std::string errors;  // standard error, with separateErrors only
  bool truncated = false;
};

// The program's path: `name` itself when it holds "/", else the first
// executable regular file of that name in the folders of `path` (PATH's
// form; an empty entry is the working folder). Kind kErrProgramNotFound.
Result<std::string> findProgram(const std::string& name, const std::string& path);
// findProgram with this process's PATH.
Result<std::string> findProgram(const std::string& name);

// Runs the command and waits for it. The output is returned with the error
// too (`output` is filled either way). When `ctx` ends, the child's whole
// process group is killed and the error is kErrCommandCanceled or
// kErrCommandDeadline; a non-zero exit gives kErrCommandExit ("exit status
// N"), a start failure kErrProgramNotFound or the system error.
Status runCommand(const Context& ctx, const CommandSpec& spec, CommandOutput& out);

}  // namespace vorna::platform
