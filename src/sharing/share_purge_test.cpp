/*
 * Drives purgeExpiredShares over five records and a fake disk. It checks which shares count as
 * expired, that a pass removing nothing writes nothing, and that a failed write leaves the
 * in-memory list as it was.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "sharing/records.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::sharing {
namespace share_purge_test {

using core::Store;

TEST(SharingRecords, PurgeExpiredShares) {
  TempDir d;
  FakeClock clock;  // now = 1'700'000'000
  ASSERT_TRUE(d.write("config.json", R"({"shares":[
    {"token":"old","use_expire":true,"expire_at":1699999999},
    {"token":"nodate","use_expire":true,"expire_at":0},
    {"token":"off","use_expire":false,"expire_at":5},
    {"token":"future","use_expire":true,"expire_at":1700000001},
    {"token":"now","use_expire":true,"expire_at":1700000000}]})"));
  testkit::FakeDisk disk;
  core::StoreOptions o;
  o.write = disk.writer();
  auto s = Store::NewStore(d.path(), o);
  // Only "old" goes: "nodate" has expire_at 0, "off" has expiry switched off, and "now" equals the
  // clock's 1700000000, so the cut is strictly earlier.
  EXPECT_EQ(purgeExpiredShares(*s, clock.now()), 1);
  std::vector<std::string> left;
  for (const auto& sh : kShares(*s->snapshot())) left.push_back(sh.token());
  EXPECT_EQ(left, (std::vector<std::string>{"nodate", "off", "future", "now"}));
  EXPECT_EQ(d.read("config.json").find("\"old\""), std::string::npos);
  int writes = disk.writes();
  EXPECT_EQ(purgeExpiredShares(*s, clock.now()), 0);
  EXPECT_EQ(disk.writes(), writes) << "nothing expired: nothing written";

  // A failed write removes nothing, in memory either.
  clock.advance(std::chrono::seconds(10));
  // Ten seconds on, two records are due, but this write fails.
  disk.failWith(ENOSPC);
  log::ScopedCapture cap;
  EXPECT_EQ(purgeExpiredShares(*s, clock.now()), 0);
  EXPECT_TRUE(cap.contains("[share] failed to persist expired share cleanup: ")) << cap.text();
  EXPECT_EQ(kShares(*s->snapshot()).size(), 4u);
  disk.heal();
  // At 1700000010 both "future" and "now" have passed, so two go and "nodate" and "off" remain.
  EXPECT_EQ(purgeExpiredShares(*s, clock.now()), 2);
  EXPECT_EQ(kShares(*s->snapshot()).size(), 2u);
}

}  // namespace share_purge_test
}  // namespace vorna::sharing
