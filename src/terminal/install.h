// The terminal subsystem: the administrator's shells on this host, reached
// through the admin API (polling channel, preferences, tickets) and the
// WebSocket route. Every route needs an administrator session of this
// origin; the WebSocket accepts a one-time ticket in place of the cookie.
#pragma once

#include <memory>
#include <string>

#include "core/host.h"
#include "terminal/manager.h"

namespace vorna::terminal {

struct TerminalOptions {
  // TERMINAL_SHELL and SHELL of the environment (platform::chooseShell).
  std::string terminalShell;
  std::string shellEnv;
  // The user's home folder ($HOME): where new shells start.
  std::string homeDir;
  // Tests: the shells and the manager's clocks; empty: real shells.
  TermManagerOptions manager;
};

std::unique_ptr<core::Subsystem> install(core::Host& host, TerminalOptions opts = {});

}  // namespace vorna::terminal
