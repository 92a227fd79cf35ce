// A shell on a pseudo-terminal: the administrator's interactive shell behind
// the terminal subsystem.
//
// The child runs in a session of its own with the pty as its controlling
// terminal, default signal handling, no inherited descriptors other than the
// pty on 0, 1 and 2, and the scrubbed environment (plus TERM and a UTF-8
// locale). Closing hangs up every process of that session, waits a short
// grace period and then kills what is left, so nothing the shell started
// outlives it.
//
// Thread-safety: read() may run on one thread while write(), resize(),
// hangup() and close() run on others; write() calls are serialised.
// Lifetime: the destructor closes (if not yet) and releases the descriptors;
// no read() may be running then.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

// Terminal sizes are held in these bounds wherever they reach a pty or a
// screen model, so no client can make either allocate without bound.
inline constexpr int kMaxTerminalCols = 1000;
inline constexpr int kMaxTerminalRows = 500;

struct TerminalSize {
  int cols = 80;
  int rows = 24;
  bool operator==(const TerminalSize&) const = default;
};

// `cols` into 1..kMaxTerminalCols and `rows` into 1..kMaxTerminalRows.
TerminalSize clampTerminalSize(int64_t cols, int64_t rows);

// Error kind of read() once the shell has ended or the pty was hung up.
inline constexpr std::string_view kErrPtyClosed = "pty closed";

// The shell command line: `terminalShell` (TERMINAL_SHELL) exactly as set,
// else `shellEnv` ($SHELL) when it names an executable that is not a
// no-login placeholder (nologin, false), else /bin/bash when executable, else
// /bin/sh. `isExecutable` defaults to access(X_OK) on a regular file.
std::string chooseShell(std::string_view terminalShell, std::string_view shellEnv,
                        const std::function<bool(const std::string&)>& isExecutable = {});

// A command line split at blanks (space, tab) into an argument vector; no
// quoting, no shell expansion.
std::vector<std::string> splitCommandLine(std::string_view command);

// The child's environment: `env` without secrets, TERM=xterm-256color,
// COLUMNS and LINES dropped (the pty carries the size), and LANG=C.UTF-8 when
// none of LC_ALL, LC_CTYPE and LANG is set.
std::vector<std::string> ptyEnvironment(const std::vector<std::string>& env);

struct PtyOptions {
  std::string command;            // command line (splitCommandLine); required
  int64_t cols = 80;              // clamped with clampTerminalSize
  int64_t rows = 24;
  std::vector<std::string> env;   // NAME=value, passed through ptyEnvironment; empty: this process's
  std::string workDir;            // empty: this process's current folder
  // How long close() lets the hung-up processes end before killing them.
  std::chrono::milliseconds closeGrace{300};
  // Bound of one write() when the shell does not take its input.
  std::chrono::milliseconds writeTimeout{5000};
};

class Pty {
 public:
  // Starts the shell. Failures read "pty 启动失败: <reason>" and leave
  // nothing running.
  static Result<std::unique_ptr<Pty>> start(const PtyOptions& opts);

  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  pid_t pid() const { return pid_; }

  // Up to `cap` bytes of output; blocks until there is some. Never returns 0
  // bytes: the end of the shell (or a hang-up) is an error of kind
  // kErrPtyClosed.
  Result<size_t> read(char* buf, size_t cap);

  // All of `data` as keyboard input, or an error when the shell does not take
  // it within writeTimeout or the pty is closed.
  Status write(std::string_view data);

  // Sets the window size (clamped); the foreground job gets SIGWINCH.
  Status resize(int64_t cols, int64_t rows);
  TerminalSize size() const;

  // Sends SIGHUP (and SIGCONT) to every process of the shell's session and
  // wakes a blocked read(). Returns at once. Idempotent.
  void hangup();

  // hangup(), waits up to closeGrace for the shell to end, kills every
  // process left in its session and process group, and reaps the shell.
  // Idempotent; a second caller waits for the first.
  void close();

  // True once the shell process has ended (it may not be reaped yet).
  bool shellExited() const;

 private:
  Pty() = default;
  void signalSession(int sig) const;

  pid_t pid_ = -1;
  int master_ = -1;
  int wake_ = -1;    // eventfd: hangup() wakes read()
  int pidfd_ = -1;   // readable once the shell has ended (-1 when unsupported)
  PtyOptions opts_;
  mutable std::mutex sizeMu_;
  TerminalSize size_;
  std::mutex writeMu_;
  std::mutex closeMu_;
  std::mutex sigMu_;  // signals are sent only while the shell is not reaped
  std::atomic<bool> hungUp_{false};
  std::atomic<bool> closed_{false};
  bool reaped_ = false;  // guarded by sigMu_
  // read() only: the shell ended; output still in flight is read until this.
  std::chrono::steady_clock::time_point drainUntil_{};
  bool draining_ = false;
};

}  // namespace vorna::platform
