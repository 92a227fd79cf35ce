// The runtimes of VRA applications: a native program in a process group of
// its own, or a Docker Compose project; the handle the manager keeps for a
// running one; the environment and arguments an application gets; the port
// choice; and the runner of the docker command line.
//
// Thread-safety: a RuntimeHandle may be used from several threads at once
// (exit watch, readiness wait, stop); wait and stop run once each.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna::vra {

struct RuntimeHandle {
  std::string kind;  // "native" or "docker"
  int64_t pid = 0;
  std::function<void()> cancel;
  // Blocks until the runtime ends; the exit error (nullopt: a clean end).
  std::function<std::optional<Error>()> wait;
  std::function<Status(bool removeVolumes)> stop;
  std::function<Status()> kill;  // empty for Compose
  std::atomic<bool> intentional{false};

  // Runs `wait` once, keeps its result, signals done; every caller gets the
  // kept result.
  std::optional<Error> waitExit();
  bool done() const;
  // True once done, waiting up to `d`, or until `ctx` ends.
  bool waitDone(std::chrono::steady_clock::duration d) const;
  // Wakes waitDone callers (a context was cancelled).
  void wake() const;
  // The graceful stop, once; later calls return the first result.
  Status stopOnce(bool removeVolumes);
  // Records the forced stop's result as the kept stop result.
  void keepStopResult(Status st);

 private:
  std::once_flag waitOnce_;
  std::optional<Error> waitErr_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::once_flag stopOnce_;
  Status stopErr_;
};

// Runs Compose projects. Output is returned in `output` whether or not the
// command succeeded.
class DockerRunner {
 public:
  virtual ~DockerRunner() = default;
  virtual Status ComposeDown(const Context& ctx, const std::string& project, const std::string& composeFile,
                             const std::string& dir, const std::vector<std::string>& env, bool removeVolumes,
                             std::string& output) = 0;
  virtual Status ComposeUp(const Context& ctx, const std::string& project, const std::string& composeFile,
                           const std::string& dir, const std::vector<std::string>& env, std::string& output) = 0;
};

// The docker command line: `docker compose`, or `docker-compose` with the
// same arguments where the Compose plugin is missing.
class ExecDockerRunner : public DockerRunner {
 public:
  std::string Binary;                    // blank: "docker"
  std::chrono::milliseconds Timeout{0};  // ComposeUp; 0 or less: 10 minutes
  // The standalone Compose program tried when `docker compose` is missing;
  // empty: "docker-compose" on PATH.
  std::string StandaloneCompose;

  Status ComposeDown(const Context& ctx, const std::string& project, const std::string& composeFile,
                     const std::string& dir, const std::vector<std::string>& env, bool removeVolumes,
                     std::string& output) override;
  Status ComposeUp(const Context& ctx, const std::string& project, const std::string& composeFile,
                   const std::string& dir, const std::vector<std::string>& env, std::string& output) override;

  // Runs `docker <args>` (args begin with "compose").
  Status run(const Context& ctx, const std::string& dir, const std::vector<std::string>& env,
             const std::vector<std::string>& args, std::string& output);

 private:
  // (program, drop the leading "compose"), decided once.
  std::pair<std::string, bool> composeProgram(const std::vector<std::string>& env);
  std::mutex mu_;
  std::optional<std::pair<std::string, bool>> chosen_;
};

// "NAME" of "NAME=value" (the whole entry without "=").
std::string environmentKey(std::string_view entry);
// `base` without the names that `values` sets, then NAME=value for each of
// `names` (first occurrence) that has a value.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::map<std::string, std::string>& values,
                                          const std::vector<std::string>& names);
Result<std::vector<std::string>> expandRuntimeArguments(const std::vector<std::string>& args,
                                                        const std::map<std::string, std::string>& variables,
                                                        const std::map<std::string, std::string>* fieldValues);
// A TCP listener can be opened on 0.0.0.0:port (no SO_REUSEADDR).
bool portAvailable(int64_t port);
// A port the system picks for a listener on all IPv4 addresses.
Result<int64_t> systemChosenPort();
// The Compose project of an application ID.
std::string composeProjectName(std::string_view id);
// Go's duration text for whole milliseconds ("10m0s", "15s", "200ms").
std::string goDuration(std::chrono::milliseconds d);
// The host's architecture as package manifests name it (amd64, arm64, …).
std::string hostArchitecture();

// The log text as an error message may show it: the folders replaced by
// "<VRA_DATA>", terminal sequences and control bytes removed, the last 12
// lines and 4,000 characters kept.
std::string sanitizeApplicationLog(std::string_view text, const std::vector<std::string>& folders);
// Index just past the terminal sequence that starts with ESC at `i`.
size_t skipTerminalEscape(std::string_view text, size_t i);

// Starts native programs from one thread that lives as long as this object:
// each child gets SIGKILL as its parent-death signal, which Linux ties to the
// thread that forked it, so children die with Vorna and not with a request
// thread.
class ProcessLauncher {
 public:
  struct Spec {
    std::string program;
    std::vector<std::string> args;  // after the program
    std::vector<std::string> env;
    std::string dir;
    int output = -1;  // stdout and stderr
  };
  struct Child {
    pid_t pid = 0;
    int pidfd = -1;
  };
  ProcessLauncher();
  ~ProcessLauncher();
  ProcessLauncher(const ProcessLauncher&) = delete;
  ProcessLauncher& operator=(const ProcessLauncher&) = delete;

  // The child runs in a new session (its own process group).
  Result<Child> launch(const Spec& spec);

 private:
  struct Job;
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Job>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

// Waits for a child started by ProcessLauncher through its pidfd; once the
// leader has exited, whatever is left of its process group is killed before
// the leader is reaped (its PID, and so the group's ID, stays reserved until
// then). The exit error in Go's words ("exit status 3", "signal: killed").
// `reap` is held while the leader is reaped; signalGroup takes it too, so a
// signal never reaches a group whose ID may already be reused.
struct ChildReapGuard {
  std::mutex mu;
  bool reaped = false;
};
std::optional<Error> waitChild(pid_t pid, int pidfd, ChildReapGuard& reap);
// Sends `sig` to the child's whole process group unless it was reaped.
Status signalGroup(pid_t pid, ChildReapGuard& reap, int sig);

}  // namespace vorna::vra
