#include "catalogs/onepanel_startup.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "catalogs/onepanel_catalog.h"
#include "testing/host_fixture.h"

namespace vorna::catalogs::onepanel {
namespace {

TEST(OnePanelStartup, ClientIsOptionalAndNeverFailsTheStart) {
  struct Case {
    std::string host;
    bool provided;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {"", false, ""},
      {"catalog.invalid:443", false, "[onepanel] 1Panel catalogue disabled: official 1Panel host is invalid"},
      {"catalog.invalid", true, ""},
  };
  for (const auto& c : cases) {
    testkit::HostFixture f;
    log::ScopedCapture logs;
    auto sub = installCatalogClient(*f.host, {.host = c.host, .connectTo = {}, .caFile = {}});
    ASSERT_TRUE(sub) << c.host;
    auto client = f.host->find<Client>();
    EXPECT_EQ(client != nullptr, c.provided) << c.host;
    if (client) {
      EXPECT_EQ(client->dir(), joinPath(f.host->data().root(), "onepanel"));
      EXPECT_EQ(client->catalogURL(), "https://catalog.invalid/stable/1panel.json.zip");
    }
    if (c.logged.empty())
      EXPECT_EQ(logs.text(), "") << c.host;
    else
      EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
  }
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
