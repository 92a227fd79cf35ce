/*
 * Builds a Store and then a Host over the fixture's data directory, with both manual clocks wired
 * into their options. serve builds the handler chain lazily, and the destructor stops background
 * work before dropping the host.
 */
#include "testing/host_fixture.h"

#include <stdexcept>

namespace vorna::testkit {

// An empty path means no temporary directory was made, so this throws before any store is opened.
HostFixture::HostFixture(core::HostOptions hostOpts, core::StoreOptions storeOpts) : dataDir_(dir.path()) {
  if (dataDir_.empty()) throw std::runtime_error("no temporary directory");
  open(std::move(hostOpts), std::move(storeOpts));
}

HostFixture::HostFixture(const std::string& dataDir, core::HostOptions hostOpts, core::StoreOptions storeOpts)
    : dataDir_(dataDir) {
  open(std::move(hostOpts), std::move(storeOpts));
}

void HostFixture::open(core::HostOptions hostOpts, core::StoreOptions storeOpts) {
  hostOpts.monoNow = mono.fn();
  hostOpts.now = wall.fn();
  hostOpts.hourlySweep = false;
  storeOpts.now = wall.fn();
  store_ = core::Store::NewStore(dataDir_, std::move(storeOpts));
  host = core::Host::create(*store_, background, std::move(hostOpts));
}

// store_ is declared before host and so is destroyed after it, which keeps the store alive for the
// host's teardown.
HostFixture::~HostFixture() {
  (void)background.stop(Context::background().withTimeout(std::chrono::seconds(10)));
  host.reset();
}

std::string HostFixture::login(const std::string& password) {
  // The password is set only once; a later call with a different password keeps the first one. A
  // failed session creation returns an empty token.
  if (!store_->HasPassword()) (void)store_->SetPassword(password);
  auto token = host->sessions().CreateKind(core::kSessionKindWeb);
  return token ? *token : std::string();
}

void HostFixture::serve(http::ResponseWriter& w, http::Request& r) {
  // The chain is captured on the first call, so installs made after the first serve are not seen.
  if (!chain_) chain_ = host->handlerChain();
  chain_(w, r);
}

}  // namespace vorna::testkit
