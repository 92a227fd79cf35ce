#include "terminal/shell_session.h"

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

ShellStarter ptyShellStarter(ShellOptions opts) {
  if (opts.command.empty()) opts.command = platform::chooseShell("", "");
  return [opts](int cols, int rows) -> Result<std::unique_ptr<ShellSession>> {
    platform::PtyOptions p;
    p.command = opts.command;
    p.cols = cols;
    p.rows = rows;
    p.env = opts.env;
    p.closeGrace = opts.closeGrace;
    auto pty = platform::Pty::start(p);
    if (!pty) return fail(pty.error());
    return std::make_unique<PtyShell>(std::move(*pty));
  };
}

std::string terminalClearInputSequence() { return "\x15"; }

}  // namespace vorna::terminal
