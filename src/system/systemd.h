// The service backend on Linux: systemd through `systemctl`, run as a child
// with an argument vector, unit names after "--", and the request's budget
// as its deadline (the child's process group is killed when it passes).
//
// A listing costs three children whatever the number of units:
// `list-units --all`, `list-unit-files` and one batched `show` of every unit
// (never one child per unit). Start and stop are submitted with --no-block;
// restart is the safe restart of services.h (stop, confirm stopped, start),
// never `systemctl restart`. A start-type change that needs two steps
// (unmask, then enable or disable) undoes the first when the second fails,
// and says that the start type was partly changed when the undo fails too.
//
// systemd counts as present when `systemctl is-system-running` prints a
// state other than "offline"; otherwise (or without systemctl) every
// operation answers the unsupported condition. The answer is cached: a
// present systemd for the life of the process, an absent one for a minute.
//
// Thread-safety: every operation may run from any thread; the managers keep
// no state but the presence cache (under its own lock).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mono_clock.h"
#include "system/services.h"

namespace vorna::system {

// One row of `systemctl list-units --plain --no-legend`.
struct SystemdUnitRow {
  std::string unit, load, active, sub, description;
};
std::vector<SystemdUnitRow> parseSystemdListUnits(std::string_view text);

// One row of `systemctl list-unit-files`: the unit file and its state.
struct SystemdUnitFileRow {
  std::string unit, state;
};
std::vector<SystemdUnitFileRow> parseSystemdListUnitFiles(std::string_view text);

// The units of `systemctl show`: one property map per block (blocks are
// separated by blank lines).
using SystemdProperties = std::map<std::string, std::string>;
std::vector<SystemdProperties> parseSystemdShow(std::string_view text);

// The words of the record from systemd's own texts.
std::string systemdServiceStatus(std::string_view activeState, std::string_view subState);
std::string systemdStartupType(std::string_view unitFileState);
// Why a unit's start type cannot be changed ("" when it can).
std::string systemdStartupBlockedReason(std::string_view unitFileState);
std::string systemdServiceSource(std::string_view fragmentPath);
// The program path and the command line of an ExecStart property.
std::pair<std::string, std::string> parseSystemdExecStart(std::string_view value);
SystemServiceRecord systemdServiceRecord(const SystemdProperties& props);

// A failed systemctl as one of the fixed conditions where its text says
// which (access denied, no such unit, a masked or busy unit), the child's
// own deadline or cancellation unchanged, anything else with the text.
Error mapSystemctlError(const Error& err, std::string_view output, std::string_view verb);

struct SystemdOptions {
  std::string program = "systemctl";
  // The presence check's own deadline.
  std::chrono::milliseconds presenceTimeout{5000};
  // Undoing the first step of a start-type change runs under a deadline of
  // its own: the request's budget may be what ended the second step.
  std::chrono::milliseconds undoTimeout{10000};
  std::chrono::milliseconds poll{350};
  // How long an absent systemd is believed absent.
  std::chrono::milliseconds absentRecheck{60000};
  MonoNowFn monoNow = steadyNow();
};

// systemd itself (no presence check).
class SystemdServiceManager final : public SystemServiceManager {
 public:
  explicit SystemdServiceManager(SystemdOptions opts = {});

  Result<SystemServiceRecord> Get(const Context& ctx, const std::string& id) override;
  Result<std::vector<SystemServiceRecord>> List(const Context& ctx) override;
  std::string Platform() const override { return "linux"; }
  Status Restart(const Context& ctx, const std::string& id) override;
  Status SetStartup(const Context& ctx, const std::string& id, const std::string& startupType) override;
  Status Start(const Context& ctx, const std::string& id) override;
  Status Stop(const Context& ctx, const std::string& id) override;

 private:
  Result<std::string> run(const Context& ctx, std::vector<std::string> args, size_t maxOutput = size_t(1) << 20);
  Status runUnitVerb(const Context& ctx, std::vector<std::string> verb, const std::string& id);
  Result<std::vector<SystemdProperties>> show(const Context& ctx, const std::vector<std::string>& units);

  SystemdOptions opts_;
};

// Every operation answers the unsupported condition.
class UnsupportedServiceManager final : public SystemServiceManager {
 public:
  Result<SystemServiceRecord> Get(const Context&, const std::string&) override;
  Result<std::vector<SystemServiceRecord>> List(const Context&) override;
  std::string Platform() const override { return "linux"; }
  Status Restart(const Context&, const std::string&) override;
  Status SetStartup(const Context&, const std::string&, const std::string&) override;
  Status Start(const Context&, const std::string&) override;
  Status Stop(const Context&, const std::string&) override;
};

// The manager of the program: systemd when present, else unsupported.
class LinuxServiceManager final : public SystemServiceManager {
 public:
  explicit LinuxServiceManager(SystemdOptions opts = {});

  Result<SystemServiceRecord> Get(const Context& ctx, const std::string& id) override;
  Result<std::vector<SystemServiceRecord>> List(const Context& ctx) override;
  std::string Platform() const override { return "linux"; }
  Status Restart(const Context& ctx, const std::string& id) override;
  Status SetStartup(const Context& ctx, const std::string& id, const std::string& startupType) override;
  Status Start(const Context& ctx, const std::string& id) override;
  Status Stop(const Context& ctx, const std::string& id) override;

  // Whether systemd runs (cached as described above).
  bool systemdPresent(const Context& ctx);

 private:
  SystemServiceManager& pick(const Context& ctx);

  SystemdOptions opts_;
  SystemdServiceManager systemd_;
  UnsupportedServiceManager unsupported_;
  std::mutex mu_;
  std::optional<bool> present_;
  MonoTime checkedAt_{};
};

}  // namespace vorna::system
