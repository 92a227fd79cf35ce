// ShellSession: a running shell as the terminal sessions see it, so they can
// read its output, type into it, resize it and end it without knowing the
// platform. The one real implementation is a shell on a pseudo-terminal;
// tests plug in scripted shells.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::terminal {

class ShellSession {
 public:
  virtual ~ShellSession() = default;
  // Output bytes, at most `cap`; blocks until there are some. Fails once the
  // shell has ended or was hung up.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
  // Keyboard input; bounded in time.
  virtual Status Write(std::string_view data) = 0;
  virtual Status Resize(int cols, int rows) = 0;
  // Ends the shell without waiting: a blocked Read returns.
  virtual void Hangup() = 0;
  // Hangup, then waits briefly, kills what is left and reaps the shell.
  // Idempotent.
  virtual void Close() = 0;
  virtual int Pid() const = 0;
};

struct ShellOptions {
  // The shell command line (see platform::chooseShell); empty: the first of
  // /bin/bash and /bin/sh.
  std::string command;
  // NAME=value for the shell; empty: this process's, scrubbed.
  std::vector<std::string> env;
  // Where a new shell starts: `workDir` when given; else, like a login
  // shell, the user's home folder `home` ($HOME) when it is a folder; else
  // "/". Never this program's own working folder.
  std::string workDir;
  std::string home;
  std::chrono::milliseconds closeGrace{300};
};

// Starts a shell of `cols` × `rows` (already normalised by the caller).
using ShellStarter = std::function<Result<std::unique_ptr<ShellSession>>(int cols, int rows)>;

// The folder a new shell of these options starts in (see ShellOptions).
std::string shellStartFolder(const ShellOptions& opts);

// Shells on a pseudo-terminal with these options.
ShellStarter ptyShellStarter(ShellOptions opts);

// The bytes that erase what the user has typed on the shell's input line:
// Ctrl-U, whatever shell runs.
std::string terminalClearInputSequence();

}  // namespace vorna::terminal
