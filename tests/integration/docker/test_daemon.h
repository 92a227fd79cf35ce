// A Docker engine for the tests: dockerd started as root in a network
// namespace of its own (`unshare --net`), with its data root, exec root, pid
// file, configuration and socket in a temporary folder, and a small image
// "vorna-test/busybox:1" imported from the static busybox (its default
// command waits until SIGTERM). Stopped by its pid.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace vorna::docker {
class Service;
}

namespace vorna::docker::it {

// A reply of a Docker route, as the admin API dispatcher would get it.
struct Reply {
  int status = 0;
  Json body;
  const Json& data() const { return body["data"]; }
  std::string msg() const { return body.value("msg", ""); }
};
// Calls the Docker router of `service` with a JSON body (none when empty).
Reply callRoute(Service& service, const std::string& method, const std::string& target, std::string body = {});

struct CommandResult {
  int status = -1;  // exit status, -1 when it could not run
  std::string output;  // stdout and stderr
};

// Runs argv with extra environment variables; `input` goes to its stdin.
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& input = {});

// How the daemon of a test executable is set up; change it before the tests
// run (from a static initialiser).
struct DaemonOptions {
  std::string config = "{}\n";  // daemon.json
  // The test process joins the daemon's network namespace (with its loopback
  // up) once the daemon runs, so servers the tests start on 127.0.0.1 are
  // reachable by the daemon and the other way round.
  bool joinNetwork = false;
};
DaemonOptions& daemonOptions();

class TestDaemon {
 public:
  // Starts the daemon; on failure ready() is false and skipReason() says why.
  void start();
  void stop();

  bool ready() const { return ready_; }
  const std::string& skipReason() const { return reason_; }
  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }
  std::string dockerHost() const { return "unix://" + socket_; }
  // The docker command line against this daemon.
  CommandResult docker(const std::vector<std::string>& args, const std::string& input = {}) const;

  static constexpr const char* kImage = "vorna-test/busybox:1";

 private:
  bool fail(std::string reason);
  bool ready_ = false;
  std::string reason_;
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The one daemon of this test executable.
TestDaemon& daemon();

}  // namespace vorna::docker::it
