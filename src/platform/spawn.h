// Starts a program without a shell for the processes that outlive the call
// that started them (tunnel guards and their tools): an argument vector, an
// explicit environment, a working folder, standard input from /dev/null or a given descriptor,
// standard output and error to /dev/null or to a given descriptor, every
// other descriptor closed, default signal handling, optionally a session of
// its own, optionally a parent-death signal. The caller owns the child and
// must reap it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

struct SpawnSpec {
  std::string program;            // a path
  std::vector<std::string> args;  // after the program itself
  std::vector<std::string> env;   // NAME=value entries, used as given
  std::string dir;                // working folder; empty: this process's
  int output = -1;                // standard output and error; -1: /dev/null
  int input = -1;                 // standard input; -1: /dev/null
  bool errorToNull = false;       // standard error to /dev/null even with `output`
  bool newSession = false;        // setsid
  // When set, the child gets this signal as its parent-death signal, which
  // Linux sends when the *thread* that spawned it ends: spawn from a thread
  // that lives as long as the children should. (Forks instead of
  // posix_spawn, which cannot set it.)
  int parentDeathSignal = 0;
};

Result<pid_t> spawnProcess(const SpawnSpec& spec);

}  // namespace vorna::platform
