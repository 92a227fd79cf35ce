#include "http/event_loops.h"
#include "http/upstream.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorna::http::detail {
namespace {

// Each case: the open connections seen at successive ticks, and the ticks
// (0-based) at which a trim is asked for.
struct TrimCase {
  const char* name;
  std::vector<int64_t> open;
  std::vector<size_t> trims;
};

TEST(TrimPolicy, TrimsOnceAfterABurstHasEndedAndNeverUnderSteadyLoad) {
  const std::vector<int64_t> idle(24, 10);
  auto then = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<TrimCase> cases = {
      {"a burst of 4000 ends: trim after three quiet ticks, then three times five ticks apart",
       then({0, 4000, 4000}, idle), {5, 10, 15, 20}},
      {"steady load near its peak never trims", {3000, 3100, 2900, 3050, 3000, 2950, 3000}, {}},
      {"a small burst is not worth a trim", then({0, 200}, idle), {}},
      {"a count that climbs back before three quiet ticks starts over", {4000, 100, 100, 3000, 100, 100, 100}, {6}},
      {"more than half the peak is not quiet yet", {1000, 501, 501, 501, 500, 500, 500}, {6}},
      {"a second burst after the trim starts over", {0, 1000, 0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0}, {4, 8, 13}},
  };
  for (const auto& c : cases) {
    TrimPolicy p;
    std::vector<size_t> got;
    for (size_t i = 0; i < c.open.size(); ++i)
      if (p.tick(c.open[i])) got.push_back(i);
    EXPECT_EQ(got, c.trims) << c.name;
  }
}

TEST(DemandWindow, KeepsTheBusiestSecondOfTheLastTenThenLetsGo) {
  DemandWindow d;
  EXPECT_EQ(d.tick(0), 2u);  // never fewer than two
  d.inUse(900);              // a burst within one second
  EXPECT_EQ(d.tick(0), 900u);
  // Nine more quiet seconds still remember it; the tenth forgets it.
  for (int s = 0; s < 9; ++s) EXPECT_EQ(d.tick(0), 900u) << s;
  EXPECT_EQ(d.tick(0), 2u);
  // Steady use keeps what it uses.
  for (int s = 0; s < 20; ++s) {
    d.inUse(40);
    EXPECT_EQ(d.tick(40), 40u);
  }
}

}  // namespace
}  // namespace vorna::http::detail
