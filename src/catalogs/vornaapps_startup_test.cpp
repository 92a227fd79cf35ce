/*
 * Checks that installing the official source never fails start-up: for each address it builds a
 * fresh host holding the VRA manager, captures the log, then compares whether a Service was
 * provided and what was logged.
 */
#include "catalogs/vornaapps_startup.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/host_fixture.h"
#include "vra/install.h"

namespace vorna::catalogs::vornaapps {
namespace {

TEST(VornaAppsStartup, OfficialSourceIsOptionalAndNeverFailsTheStart) {
  struct Case {
    std::string url;
    bool provided;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {"", false,
       "[vornaapps] official application service disabled: no catalog address is configured (-vra-catalog-url)"},
      {"http://catalog.invalid:8080/", false,
       "[vornaapps] official application service disabled: non-loopback Vorna application sources must use HTTPS"},
      {"https://catalog.invalid/", true, ""},
  };
  for (const auto& c : cases) {
    testkit::HostFixture f;
    // installOfficial needs the VRA manager in the host; without it every case would log the
    // manager message instead of its own.
    auto vraSub = vra::install(*f.host);
    ASSERT_TRUE(vraSub) << vraSub.error().message();
    log::ScopedCapture logs;
    // The plain-HTTP address for a non-loopback host is refused when the service is created, so
    // that case expects the creation error in the log while the install itself still succeeds.
    auto sub = installOfficial(*f.host, {.baseURL = c.url, .service = {}});
    ASSERT_TRUE(sub) << c.url;
    EXPECT_EQ(f.host->find<Service>() != nullptr, c.provided) << c.url;
    if (c.logged.empty())
      EXPECT_EQ(logs.text(), "") << c.url;
    else
      EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
    (*vraSub)->stop(Context::background().withTimeout(std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace vorna::catalogs::vornaapps
