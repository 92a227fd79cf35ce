// A host as the running program has one, over a store in a fresh temporary
// data directory, with manual clocks and the hourly sweep off — for tests of
// core's handlers and of every subsystem's install and routes.
//
//   testkit::HostFixture f;
//   auto sub = proxy::install(*f.host);
//   testkit::ResponseRecorder w;
//   auto r = testkit::request("GET", "/@admin/api/backends").build();
//   f.serve(w, r);
#pragma once

#include <memory>
#include <string>

#include "base/background.h"
#include "core/host.h"
#include "core/store.h"
#include "http/handler.h"
#include "testing/fake_clock.h"
#include "testing/request.h"
#include "testing/temp_dir.h"

namespace vorna::testkit {

class HostFixture {
 public:
  // `hostOpts` and `storeOpts` as given, except that their clocks are the
  // fixture's manual clocks and the hourly sweep is off.
  explicit HostFixture(core::HostOptions hostOpts = {}, core::StoreOptions storeOpts = {});
  // The same over an existing data directory (kept when the fixture goes).
  HostFixture(const std::string& dataDir, core::HostOptions hostOpts, core::StoreOptions storeOpts = {});
  ~HostFixture();

  // Sets the administrator password (and returns a live admin session token).
  std::string login(const std::string& password = "Passw0rd1");
  // The whole handler chain, built on first use (after every install).
  void serve(http::ResponseWriter& w, http::Request& r);
  core::Store& store() { return *store_; }
  const std::string& dataDir() const { return dataDir_; }

  TempDir dir;
  FakeClock wall;
  FakeMonoClock mono;
  BackgroundService background;

 private:
  std::unique_ptr<core::Store> store_;

 public:
  std::unique_ptr<core::Host> host;

 private:
  void open(core::HostOptions hostOpts, core::StoreOptions storeOpts);
  std::string dataDir_;
  http::Handler chain_;
};

}  // namespace vorna::testkit
