// Tests only: the two ways the store services' tests run Compose. An
// in-process runner that serves HTTP on the project's VORNA_PORT as "up"
// would, and a fake docker command that records its arguments and the
// names in its environment and fails "up" on demand.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "http/server.h"
#include "testing/temp_dir.h"
#include "vra/runtime.h"

namespace vorna::catalogs::storetest {

// Compose as the manager would run it, in this process: "up" serves HTTP on
// the project's VORNA_PORT (or fails when told to), "down" stops it. Keeps
// the environment every call got.
class InProcessCompose : public vra::DockerRunner {
 public:
  ~InProcessCompose() override {
    std::lock_guard lk(mu_);
    for (auto& [project, app] : running_) stopApp(app);
  }
  Status ComposeUp(const Context&, const std::string& project, const std::string&, const std::string&,
                   const std::vector<std::string>& env, std::string& output) override {
    std::lock_guard lk(mu_);
    envs_.push_back(env);
    ups_++;
    if (failUp) {
      output = "no such image";
      return fail("exit status 1: no such image");
    }
    std::string port;
    for (const auto& e : env)
      if (e.starts_with("VORNA_PORT=")) port = e.substr(11);
    auto app = std::make_unique<App>();
    auto answer = [](http::ResponseWriter& w, http::Request&) {
      w.writeHeader(200);
      w.write("ok");
    };
    app->server = std::make_unique<http::Server>(http::ServerOptions{.handler = answer});
    if (auto st = app->server->listen("127.0.0.1:" + port); !st) return st;
    http::Server* s = app->server.get();
    app->serving = std::async(std::launch::async, [s] { return s->serve(); });
    if (auto old = running_.find(project); old != running_.end()) stopApp(old->second);  // replaced, as up does
    running_[project] = std::move(app);
    return {};
  }
  Status ComposeDown(const Context&, const std::string& project, const std::string&, const std::string&,
                     const std::vector<std::string>&, bool, std::string&) override {
    std::lock_guard lk(mu_);
    downs_++;
    if (failDown) return fail("exit status 1: cannot stop");
    if (auto it = running_.find(project); it != running_.end()) {
      stopApp(it->second);
      running_.erase(it);
    }
    return {};
  }
  std::vector<std::vector<std::string>> envs() {
    std::lock_guard lk(mu_);
    return envs_;
  }
  int downs() {
    std::lock_guard lk(mu_);
    return downs_;
  }
  size_t running() {
    std::lock_guard lk(mu_);
    return running_.size();
  }
  std::atomic<bool> failUp{false};
  std::atomic<bool> failDown{false};

 private:
  struct App {
    std::unique_ptr<http::Server> server;
    std::future<Status> serving;
  };
  static void stopApp(std::unique_ptr<App>& app) {
    (void)app->server->shutdown(Context::background().withTimeout(std::chrono::seconds(5)));
    if (app->serving.valid()) app->serving.wait();
  }
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<App>> running_;
  std::vector<std::vector<std::string>> envs_;
  int ups_ = 0, downs_ = 0;
};

// A docker command that records its arguments and the names in its
// environment, and fails "up" while the file fail-up exists.
struct FakeDockerCommand {
  TempDir t{"store-docker"};
  std::string script = t.file("docker");
  FakeDockerCommand() {
    std::string body = "#!/bin/sh\n"
                       "echo \"$*\" >> " + t.file("calls") + "\n"
                       "env | cut -d= -f1 >> " + t.file("env") + "\n"
                       "case \"$*\" in *' up '*) if [ -e " + t.file("fail-up") +
                       " ]; then echo 'no such image'; exit 1; fi;; esac\n"
                       "exit 0\n";
    EXPECT_TRUE(writeFile(script, body, 0755));
    EXPECT_TRUE(writeFile(t.file("fail-up"), "", 0644));
  }
};

}  // namespace vorna::catalogs::storetest
