// The process list and process API: one collector that lists the host's
// processes (identity, user, state, CPU share, memory, disk I/O rates,
// listening ports, whether they may be ended), answers which connections
// belong to a PID or use a port, and guards "end process" with an identity
// check (PID, start token, name) and a protection list.
//
// Thread-safety: every public operation may be called from any thread. The
// list lock is held across a whole build (a caller that waits gets the fresh
// list); the connection lock guards the connection cache alone. Lock order:
// list, then connections. Cached answers are never changed once handed out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "platform/processes.h"

namespace vorna::system {

class Collector;

// The error texts (and kinds) of the process functions.
inline constexpr const char* kErrSystemProcessNotFound = "进程不存在或已经退出";
inline constexpr const char* kErrSystemProcessPermissionDenied = "当前权限不足";
inline constexpr const char* kFirstSample = "首次采样，等待下一次采样计算";
inline constexpr const char* kPermissionReason = "当前权限不足，需要与目标进程相同的用户或更高权限";

struct ProcessValue {
  bool available = false;
  std::string reason;
};

// One process as the platform reader gives it.
struct ProcessRaw {
  int32_t PID = 0;
  std::string Name, User, Status;
  uint64_t CPUTime = 0;  // ns
  bool CPUTimeRead = false;
  std::optional<uint64_t> MemoryBytes;
  std::optional<WallTime> StartTime;
  std::string StartToken, ExecutablePath;
  std::optional<uint64_t> DiskReadBytes, DiskWriteBytes;
  std::vector<std::string> Unavailable;
  ProcessValue Permission;
  std::string PermissionReason;
  bool KernelThread = false;
};

// One connection row (the record of the processes API and of the port
// snapshot).
struct ConnectionView {
  std::string protocol, localAddress, remoteAddress, state, reason;
  int localPort = 0, remotePort = 0;
  std::optional<int32_t> pid;
  bool pidAvailable = false;
};
Json connectionJson(const ConnectionView& c);

struct ConnectionRead {
  std::vector<ConnectionView> rows;
  std::vector<std::string> failures;
};

struct ProcessIdentity {
  int32_t PID = 0;
  std::string Name, StartToken, ExecutablePath;
  bool KernelThread = false;
};

// Error kinds shared with the platform readers.
Error processNotFoundError();
Error processPermissionError(const std::string& reason);

struct ProcessSources {
  std::function<Result<std::vector<ProcessRaw>>()> processes;
  std::function<Result<ConnectionRead>()> connections;
  // The system metrics record (cpu, memory sections).
  std::function<Json()> metrics;
  // The physical memory total.
  std::function<Result<uint64_t>()> memoryTotal;
  std::function<Result<ProcessIdentity>(int32_t pid)> identity;
  // SIGTERM to the instance the token names.
  std::function<Status(int32_t pid, const std::string& startToken)> terminate;
};

// The readers of this host: /proc, the pidfd termination, and the status
// collector's metrics and memory.
ProcessSources linuxProcessSources(std::shared_ptr<Collector> collector, std::string proc = "/proc");
// The record of one /proc process.
ProcessRaw linuxProcessRaw(const platform::ProcessInfo& p);

struct ProcessCollectorOptions {
  NowFn now = systemNow();
  MonoNowFn monoNow = steadyNow();
  int32_t ownPID = 0;         // 0: getpid()
  std::string ownExecutable;  // empty: readlink /proc/self/exe
  int cpuCount = 0;           // 0: the processors available to the program
  std::chrono::milliseconds listTTL{1500}, connectionTTL{12000};
};

struct ProtectionVerdict {
  bool isProtected = false;
  std::string reason;
};
ProtectionVerdict systemProcessProtection(int32_t ownPID, const std::string& ownExecutable, int32_t pid,
                                          const std::string& name, const std::string& executablePath,
                                          bool kernelThread);
std::string systemProcessComparableName(const std::string& name);
bool systemProcessNamesEqual(const std::string& a, const std::string& b);
void appendUniqueSystemProcessString(std::vector<std::string>& list, const std::string& text);
std::vector<std::string> systemUniqueStrings(const std::vector<std::string>& list);

class ProcessCollector {
 public:
  explicit ProcessCollector(ProcessSources sources, ProcessCollectorOptions opts = {});

  // The process list (cached 1.5 s).
  std::shared_ptr<const Json> snapshot();

  struct Connections {
    std::shared_ptr<const std::vector<ConnectionView>> rows;  // never null
    bool available = false;
    std::string reason;
  };
  // The connection tables, read again once the cache is 12 s old.
  Connections cachedConnections();
  Json connections(std::optional<int32_t> pid, std::optional<int> port);
  void invalidate();

  // Handlers of GET processes, GET processes/ports, POST processes/terminate.
  void apiSystemProcesses(http::ResponseWriter& w, http::Request& r);
  void apiSystemProcessPorts(http::ResponseWriter& w, http::Request& r);
  void apiSystemProcessTerminate(http::ResponseWriter& w, http::Request& r);

  // Called after a successful termination (the port snapshot's invalidate).
  void setOnTerminated(std::function<void()> fn) { onTerminated_ = std::move(fn); }

 private:
  struct Sample {
    uint64_t cpu = 0, read = 0, write = 0;
  };
  struct View;
  std::shared_ptr<const Json> build(MonoTime now);
  void applyListeningPorts(std::vector<View>& views);
  std::string nowText() const;

  ProcessSources sources_;
  ProcessCollectorOptions opts_;
  std::function<void()> onTerminated_;

  std::mutex listMu_;
  std::shared_ptr<const Json> cached_;
  MonoTime cachedAt_{};
  std::unordered_map<std::string, Sample> samples_;
  MonoTime samplesAt_{};

  std::mutex connMu_;
  MonoTime connAt_{};
  std::shared_ptr<const std::vector<ConnectionView>> conns_;
  std::vector<std::string> connFailures_;
};

}  // namespace vorna::system
