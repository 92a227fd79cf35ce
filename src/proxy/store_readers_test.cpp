// Readers of the configuration never wait for a save: 64 threads choose
// backends through the proxy's request path while config.json is written
// (and synced) over and over.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/store.h"
#include "proxy/backend_proxy.h"
#include "proxy/backends.h"
#include "proxy/test_util.h"
#include "testing/fake_disk.h"

namespace vorna::proxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaders = 64;

// Answers every forwarded request at once with the chosen backend's address.
class EchoForwarder : public Forwarder {
 public:
  void serve(http::ResponseWriter& w, http::Request&, ForwardOptions opts) override {
    served++;
    w.writeHeader(200);
    w.write(opts.target.host);
  }
  std::atomic<int> served{0};
};

class StoreReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::StoreOptions o;
    o.write = disk.writer();
    fixture = std::make_unique<testkit::HostFixture>(core::HostOptions{}, o);
    store = &fixture->store();
    ASSERT_TRUE(store->SetPassword("Passw0rd1"));
    std::vector<Backend> list;
    for (int i = 0; i < 20; i++) list.push_back(testing::tcpBackend("b" + std::to_string(i), "127.0.0.1:" + std::to_string(9000 + i)));
    list[7].IsDefault = true;
    testing::putBackends(*store, list);
    fwd = std::make_shared<EchoForwarder>();
    proxy = std::make_unique<BackendProxy>(*fixture->host, fwd);
  }

  // One request through the proxy's selection (route cookie, root site,
  // default backend): the backend that answers.
  std::string read() {
    auto r = testkit::request("GET", "/x").build();
    testkit::ResponseRecorder w;
    proxy->handleProxy(w, r);
    return w.body;
  }

  // A save of config.json that changes what readers see next.
  Status save(int i) {
    return store->mutate([i](core::Config& c) -> Status {
      for (auto& b : kBackends(c)) b.IsDefault = b.ID == "b" + std::to_string(i % 20);
      return {};
    });
  }

  testkit::FakeDisk disk;
  std::unique_ptr<testkit::HostFixture> fixture;
  core::Store* store = nullptr;
  std::shared_ptr<EchoForwarder> fwd;
  std::unique_ptr<BackendProxy> proxy;
};

TEST_F(StoreReadersTest, ReadersFinishWhileASaveIsStuckOnTheDisk) {
  disk.stall();
  std::thread writer([&] { ASSERT_TRUE(save(3)); });
  ASSERT_TRUE(disk.waitForStalledWrite());
  // The save holds the writers' lock and waits on the disk. Every reader
  // must get through now, on the old configuration.
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; i++) EXPECT_EQ(read(), "127.0.0.1:9007");
      done++;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(done.load(), kReaders);
  EXPECT_EQ(fwd->served.load(), kReaders * 200);
  disk.release();
  writer.join();
  EXPECT_EQ(read(), "127.0.0.1:9003");
}

// The longest wait of 64 readers that each ask once a millisecond.
Clock::duration longestReaderWait(const std::function<std::string()>& read) {
  std::vector<Clock::duration> longest(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        auto t0 = Clock::now();
        EXPECT_EQ(read().rfind("127.0.0.1:90", 0), 0u);
        longest[t] = std::max(longest[t], Clock::now() - t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& r : readers) r.join();
  return *std::max_element(longest.begin(), longest.end());
}

TEST_F(StoreReadersTest, ReadersRunThroughSlowSavesAndTheirLongestWaitIsRecorded) {
  // The same readers without and with saves (written and synced, on a disk
  // made 50 ms slower) in a loop: what a save adds to their longest wait.
  auto without = longestReaderWait([this] { return read(); });
  disk.slowDown(std::chrono::milliseconds(50));
  std::atomic<bool> stop{false};
  std::vector<Clock::duration> saves;
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i++) {
      auto t0 = Clock::now();
      ASSERT_TRUE(save(i));
      saves.push_back(Clock::now() - t0);
    }
  });
  auto with = longestReaderWait([this] { return read(); });
  stop = true;
  writer.join();
  ASSERT_GE(saves.size(), 2u);
  std::sort(saves.begin(), saves.end());
  auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // Figures for the record; the test that fails when readers wait for the
  // disk is the one above (no timing is asserted here).
  RecordProperty("saves", int(saves.size()));
  RecordProperty("shortest_save_us", int(us(saves.front())));
  RecordProperty("longest_reader_wait_without_saves_us", int(us(without)));
  RecordProperty("longest_reader_wait_with_saves_us", int(us(with)));
  std::printf("saves %zu (shortest %lld us); longest reader wait: %lld us without saves, %lld us with them\n",
              saves.size(), (long long)us(saves.front()), (long long)us(without), (long long)us(with));
}

}  // namespace
}  // namespace vorna::proxy
