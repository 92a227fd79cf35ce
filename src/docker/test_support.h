// Tests only: a Service wired to a fake engine in a temporary folder, with
// the project records in a real store, and a way to call its routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/temp_dir.h"
#include "core/store.h"
#include "docker/service.h"
#include "docker/task_runner.h"
#include "fake_engine.h"
#include "testing/response_recorder.h"

namespace vorna::docker::test {

struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  const Json& data() const { return body["data"]; }
  std::string msg() const { return body.contains("msg") ? body["msg"].get<std::string>() : std::string(); }
};

// Runs background work on threads and tells how much of it is still
// running, so a test can wait for a task to end instead of sleeping.
class CountingTaskRunner final : public TaskRunner {
 public:
  bool spawn(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      running_++;
    }
    bool started = threads_.spawn([this, fn = std::move(fn)] {
      fn();
      ended();
    });
    if (!started) ended();
    return started;
  }
  // True once at most `n` tasks run, within `limit`.
  bool waitRunningAtMost(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return running_ <= n; });
  }

 private:
  void ended() {
    std::lock_guard lk(mu_);
    running_--;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  ThreadTaskRunner threads_;  // last: its threads are joined before the rest goes
};

// Calls the router as the admin API dispatcher would.
inline Reply callRoute(Service& s, const std::string& method, const std::string& target, std::string body = {},
                       std::string contentType = "application/json") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
  auto req = ::vorna::testing::makeRequest(method, "/@admin/api" + target, headers, std::move(body));
  ::vorna::testing::ResponseRecorder rec;
  std::string apiPath = req.url.path.substr(std::string("/@admin/api").size());
  s.handleDockerAPI(rec, req, apiPath);
  Reply r;
  r.status = rec.code;
  r.raw = rec.body;
  auto j = parseJSON(rec.body);
  if (j) r.body = std::move(*j);
  return r;
}

class FakeEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<fakes::FakeDockerEngine>(dir.file("docker.sock"));
    store = core::Store::NewStore(dir.path());
    service = makeService();
  }
  void TearDown() override {
    if (service) service->stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    service.reset();
    engine->stop();
  }
  virtual ServiceOptions options() {
    ServiceOptions o;
    o.settings.dockerSocket = engine->socketPath();
    o.composeRecords = composeRecordsInStore(*store);
    o.statsSampleGap = std::chrono::milliseconds(50);
    return o;
  }
  std::unique_ptr<Service> makeService() { return std::make_unique<Service>(options()); }
  Reply call(const std::string& method, const std::string& target, std::string body = {}) {
    return callRoute(*service, method, target, std::move(body));
  }

  TempDir dir{"vorna-docker"};
  std::unique_ptr<fakes::FakeDockerEngine> engine;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<Service> service;
};

}  // namespace vorna::docker::test
