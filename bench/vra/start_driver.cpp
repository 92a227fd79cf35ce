// Start benchmark driver: the time from Start to "running" of a socket
// application that is ready at once, beside the time the same program needs
// alone until it answers on its socket. Built by bench/vra/start.sh through
// the build's target; not part of the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "vra/manager.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

// Connects to the Unix socket, sends a bare health request and accepts only a reply beginning
// "HTTP/1.1 200". A failed connect, write or read, or any other status, gives false.
bool answers(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    const char req[] = "GET /health HTTP/1.0\r\n\r\n";
    ok = ::write(fd, req, sizeof req - 1) > 0;
    char buf[64] = {};
    // buf has one spare byte so a short read stays zero-terminated; strncmp looks at 12 bytes
    // only.
    ok = ok && ::read(fd, buf, sizeof buf - 1) > 0 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
  }
  ::close(fd);
  return ok;
}

// The program alone: spawned, then asked every millisecond until it answers.
double aloneMs(const std::string& app, const std::string& dir) {
  std::string sock = dir + "/alone.sock";
  ::unlink(sock.c_str());
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  // In the child, stdout and stderr go to /dev/null and the program gets an environment holding
  // only VORNA_SOCKET, so nothing else leaks in from the benchmark.
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string env = "VORNA_SOCKET=" + sock;
    char* envp[] = {env.data(), nullptr};
    char* argv[] = {const_cast<char*>(app.c_str()), nullptr};
    ::execve(app.c_str(), argv, envp);
    ::_exit(127);
  }
  // Polls with a 1 ms pause for at most 10000 tries, about ten seconds plus connect time; if the
  // program never answers, the elapsed time is still returned.
  for (int i = 0; i < 10000 && !answers(sock); i++) ::usleep(1000);
  // The clock started before fork, so spawn and exec count toward the result.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

// Lays out one installed application by hand: the binary under versions/1.0.0/bin, a manifest
// asking for a socket listener with /health as health path, and a state.json derived from that
// same manifest.
void install(const std::string& root, const std::string& app) {
  std::string ver = root + "/apps/bench-app/versions/1.0.0";
  (void)mkdirAll(ver + "/bin");
  std::filesystem::copy_file(app, ver + "/bin/app", std::filesystem::copy_options::overwrite_existing);
  Json m = {{"schema", 1},
            {"id", "bench-app"},
            {"version", "1.0.0"},
            {"name", "Bench"},
            {"runtime", "native"},
            {"web", {{"listen", "socket"}, {"healthPath", "/health"}}},
            {"native", {{"executable", "bin/app"}}}};
  (void)writeFile(ver + "/manifest.json", m.dump(), 0644);
  auto mf = vra::ParseManifest(m.dump());
  (void)vra::writeJSONAtomic(root + "/apps/bench-app/state.json",
                             vra::stateJSON(vra::stateFromManifest(*mf, std::chrono::system_clock::now())), 0600);
}

// Takes the vector by value and sorts that copy, so the caller's vectors stay unsorted; v[size /
// 2] is the upper median for an even count.
void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-10s median %8.1f ms  (%.1f – %.1f)\n", name, v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: start_driver TESTAPP DIR ROUNDS\n");
    return 2;
  }
  std::string app = argv[1], dir = argv[2];
  // At least one round, so the vectors handed to report are never empty.
  int rounds = std::max(1, std::atoi(argv[3]));
  std::string root = dir + "/vra";
  install(root, app);
  auto m = vra::Manager::NewManager(root, nullptr);
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().message().c_str());
    return 1;
  }
  std::vector<double> alone, managed;
  for (int i = 0; i < rounds; i++) {
    alone.push_back(aloneMs(app, dir));
    auto t0 = Clock::now();
    auto r = (*m)->Start(Context::background(), "bench-app");
    // Measured until Start returns, whether or not it succeeded; Stop runs between rounds so each
    // Start begins from a stopped application.
    managed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "start: %s\n", r.error().message().c_str());
      return 1;
    }
    (void)(*m)->Stop(Context::background(), "bench-app", false);
  }
  report("alone", alone);
  report("manager", managed);
  // report sorted only its own copies, so these are sorted again before their medians are
  // compared.
  std::sort(alone.begin(), alone.end());
  std::sort(managed.begin(), managed.end());
  std::printf("extra      median %8.1f ms  (goal: at most one readiness tick, 200 ms)\n",
              managed[managed.size() / 2] - alone[alone.size() / 2]);
  return 0;
}
