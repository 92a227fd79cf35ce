#include "terminal/shell_session.h"

#include <sys/stat.h>

#include "platform/pty.h"

namespace vorna::terminal {
namespace {

class PtyShell : public ShellSession {
 public:
  explicit PtyShell(std::unique_ptr<platform::Pty> pty) : pty_(std::move(pty)) {}
  Result<size_t> Read(char* buf, size_t cap) override { return pty_->read(buf, cap); }
  Status Write(std::string_view data) override { return pty_->write(data); }
  Status Resize(int cols, int rows) override { return pty_->resize(cols, rows); }
  void Hangup() override { pty_->hangup(); }
  void Close() override { pty_->close(); }
  int Pid() const override { return int(pty_->pid()); }

 private:
  std::unique_ptr<platform::Pty> pty_;
};

}  // namespace

std::string shellStartFolder(const ShellOptions& opts) {
  if (!opts.workDir.empty()) return opts.workDir;
  // A home folder that is gone does not keep the shell from starting.
  struct stat st {};
  if (!opts.home.empty() && opts.home[0] == '/' && ::stat(opts.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return opts.home;
  return "/";
}

ShellStarter ptyShellStarter(ShellOptions opts) {
  if (opts.command.empty()) opts.command = platform::chooseShell("", "");
  return [opts](int cols, int rows) -> Result<std::unique_ptr<ShellSession>> {
    platform::PtyOptions p;
    p.command = opts.command;
    p.cols = cols;
    p.rows = rows;
    p.env = opts.env;
    p.workDir = shellStartFolder(opts);
    p.closeGrace = opts.closeGrace;
    auto pty = platform::Pty::start(p);
    if (!pty) return fail(pty.error());
    return std::make_unique<PtyShell>(std::move(*pty));
  };
}

std::string terminalClearInputSequence() { return "\x15"; }

}  // namespace vorna::terminal
