// Tests only: a CasaOS client wired to the loopback fake of the store, on a
// fake clock, with a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "catalogs/casaos_client.h"
#include "fake_casaos.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::casaos::test {

using namespace std::chrono_literals;

// The store root. AdGuard's compose_url below is absolute under it, while the other entries use
// relative paths, so tests cover both forms.
inline const std::string kRoot = "https://casaos-mirror.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/";

// The entries vary in ways a parser must handle: an ID padded with spaces, mixed-case
// architectures, a path with a leading slash, an unknown nested key, and entries without icon or
// architectures.
inline std::string entriesJSON() {
  return R"([
    {"id":" Jellyfin ","title":"Jellyfin","tagline":"Media","architectures":["AMD64","arm64"],
     "icon":"Apps/Jellyfin/icon.png","compose_url":"Apps/Jellyfin/docker-compose.yml","content_hash":"h1"},
    {"id":"Plex","title":"plex","compose_url":"/Apps/Plex/docker-compose.yml","meta_url":"Apps/Plex/meta.json",
     "future_key":{"nested":true}},
    {"id":"AdGuard","title":"AdGuard Home","developer":"AdGuard","architectures":["riscv64"],
     "compose_url":")" + kRoot + R"(Apps/AdGuard/docker-compose.yml"}
  ])";
}

// A small Compose file the normaliser accepts, with localised texts.
inline const std::string kWebCompose = R"(services:
  web:
    image: busybox:1.36
    container_name: web
    restart: unless-stopped
    command: ["httpd", "-f", "-p", "8080"]
    ports: ["8080:8080"]
    volumes: ["/DATA/AppData/$AppID/www:/www"]
x-casaos:
  main: web
  index: /admin
  port_map: "8080"
  title:
    en_US: Web
    zh-CN: 乙
  description:
    en_us: A small web server
)";

// The catalogue entry whose Compose file the tests put at
// Apps/Web/docker-compose.yml.
inline Entry webEntry() {
  Entry e;
  e.ID = "Web";
  e.Title = "Web";
  e.Tagline = "Serves files";
  e.Version = "1.0";
  e.ComposeURL = "Apps/Web/docker-compose.yml";
  e.ContentHash = "c1";
  return e;
}

class CasaOSClientFixture : public ::testing::Test {
 protected:
  // Only the index and Jellyfin's Compose file are served before each test. Other files must be
  // set by the test that needs them.
  void SetUp() override {
    fake.setFile("index.json", entriesJSON());
    fake.setFile("Apps/Jellyfin/docker-compose.yml", "services: {}\n");
  }
  // Every option that points at the fake store overrides what the caller passed in `o`. Only the
  // remaining fields of `o` are kept.
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = 25s, ClientOptions o = {}) {
    o.mirrorHost = kFakeMirrorHost;
    o.rawHost = kFakeRawHost;
    o.connectTo = fake.connectTo();
    o.caFile = fake.caFile();
    o.timeout = timeout;
    // The client reads time through the fixture's clock, so a test can move it forward. The lambda
    // captures `this`, so the client must not outlive the fixture.
    o.now = [this] { return clock.now(); };
    auto c = Client::New(tmp.path(), o);
    // EXPECT rather than ASSERT: a failure is recorded and nullptr is returned, so the calling
    // test must check the pointer.
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  // The IDs in the order the catalogue lists them, for comparing whole listings in one assertion.
  static std::vector<std::string> ids(const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& e : c.Apps) out.push_back(e.ID);
    return out;
  }
  Context ctx = Context::background();
  TempDir tmp;
  FakeClock clock;
  FakeCasaOS fake;
};

}  // namespace vorna::catalogs::casaos::test
