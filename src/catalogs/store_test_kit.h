// Tests only: own-format catalogues on the loopback fake host (the official
// one under /VRA/, subscribed ones under /<key>/), an application manager
// over a temporary data folder, and the registry of subscribed sources.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "catalogs/source_registry.h"
#include "catalogs/vornaapps_service.h"
#include "catalogs/vornaapps_test_host.h"
#include "testing/temp_dir.h"
#include "vra/manager.h"

namespace vorna::catalogs::storetest {

using namespace std::chrono_literals;
using vornaapps::SourceSpec;

// Derives every field from `name`. For name web and display Web, the ID is vorna.web, the package
// ID cat-web, the detail apps/web.json and the package path packages/cat-web-1.0.0.vra. The hash
// of 64 zeros and the size 1 pass the package checks of validateDefinition.
inline vornaapps::Definition ownApp(const std::string& name, const std::string& display) {
  vornaapps::Definition d;
  d.schema = 1;
  d.id = "vorna." + name;
  d.packageId = "cat-" + name;
  d.name = display;
  d.summary = "The " + display + " application";
  d.version = "1.0.0";
  d.detail = "apps/" + name + ".json";
  d.package = {"packages/" + d.packageId + "-1.0.0.vra", std::string(64, '0'), 1};
  return d;
}

struct OwnCatalogues {
  TempDir t{"store"};
  std::string data = t.file("data");
  vornaapps::testhost::FakeCatalogue host;
  std::shared_ptr<vra::Manager> manager;
  vornaapps::ServiceOptions opts;

  // Builds a manager over data/vra with only PATH in its base environment. A failed build is
  // reported and leaves manager null, which the destructor checks for.
  OwnCatalogues() {
    vra::ManagerOptions mo;
    mo.baseEnvironment = {"PATH=/usr/bin:/bin"};
    auto m = vra::Manager::NewManager(joinPath(data, "vra"), nullptr, mo);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (m) manager = *m;
    // The device is amd64, the architecture that publish gives every application.
    opts.deviceArchitecture = "amd64";
  }
  ~OwnCatalogues() {
    if (manager) manager->Close(Context::background().withTimeout(10s));
  }

  // Publishes a catalogue under `/<root>/` (root "VRA" for the official one).
  void publish(const std::string& root, std::vector<vornaapps::Definition> apps) {
    vornaapps::Index x;
    x.schema = 1;
    x.name = root;
    x.apps = std::move(apps);
    for (auto& d : x.apps) {
      // Each application is marked amd64 so that it matches the device architecture set in the
      // options.
      d.architectures = {"amd64"};
      host.put("/" + root + "/" + d.detail, vornaapps::testhost::jsonReply(vornaapps::definitionJSON(d)));
    }
    // The index goes under the same root as the detail documents it lists.
    host.put("/" + root + "/index.json", vornaapps::testhost::jsonReply(vornaapps::indexJSON(x)));
  }
  std::string sourceURL(const std::string& root) const { return host.base() + root + "/"; }

  std::shared_ptr<vornaapps::Service> official() {
    auto s = vornaapps::Service::NewService(data, manager, host.base(), opts);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }
  // Builds a registry over the same data folder and manager and loads it. It returns null when
  // creation fails, so a test can stop there.
  std::shared_ptr<vornaapps::SourceRegistry> registry(std::shared_ptr<vornaapps::Service> official = nullptr) {
    vornaapps::SourceRegistryOptions o;
    o.service = opts;
    auto r = vornaapps::SourceRegistry::New(data, manager, std::move(official), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return nullptr;
    EXPECT_TRUE((*r)->Load());
    return *r;
  }
};

}  // namespace vorna::catalogs::storetest
