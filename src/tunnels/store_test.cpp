/*
 * Tests the tunnel record store: runtime keys and path parts, record normalization, the JSON
 * file's format, permissions and order, recovery from damaged or unreadable files, and memory
 * staying unchanged after failed writes. Each store test opens a TunnelStore on a fresh TempDir
 * and changes it through put, putMany, updateInstance or deleteInstanceIfMultiple. It then checks
 * both what listByType, get and countByType return and the bytes left in tunnels.json.
 */
#include "tunnels/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vorna::tunnels {
namespace {

// Builds a bare record; an empty id is later filled in as "default" by normalization, as the
// Normalize test shows.
TunnelRecord rec(std::string name, std::string id, std::string instanceName = "") {
  TunnelRecord r;
  r.name = std::move(name);
  r.instanceID = std::move(id);
  r.instanceName = std::move(instanceName);
  return r;
}

TEST(RuntimeKey, DefaultAndOtherInstances) {
  // An empty or "default" instance id yields the trimmed tunnel name alone; any other id is
  // appended after a hyphen, with "/" and ":" turned into "_".
  EXPECT_EQ(tunnelRuntimeKey("frpc", ""), "frpc");
  EXPECT_EQ(tunnelRuntimeKey(" frpc ", "default"), "frpc");
  EXPECT_EQ(tunnelRuntimeKey("easytier", "0123456789abcdef"), "easytier-0123456789abcdef");
  EXPECT_EQ(tunnelRuntimeKey("frpc", "a/b:c"), "frpc-a_b_c");
  EXPECT_EQ(safePathComponent(" "), "unknown");
  EXPECT_EQ(safePathComponent(".."), "unknown");
}

TEST(Normalize, DefaultsAndLoweredModes) {
  struct Case {
    std::string desired, mode, wantDesired, wantMode;
  } cases[] = {
      {"running", "", "running", "auto"},
      {"Running", "ALWAYS", "stopped", "always"},
      {" running", "weird", "stopped", "auto"},
      {"", "Never", "stopped", "never"},
  };
  // Only the exact lowercase "running" survives, so "Running" and " running" both become
  // "stopped"; the mode is lowercased, and an empty or unknown mode becomes "auto".
  for (const auto& c : cases) {
    auto r = rec("cloudflared", "");
    r.desiredState = c.desired;
    r.downloadMode = c.mode;
    r = normalizeTunnelRecord(r);
    EXPECT_EQ(r.desiredState, c.wantDesired) << c.desired;
    EXPECT_EQ(r.downloadMode, c.wantMode) << c.mode;
    // The remaining fields get the same defaults whatever desired state and mode were given.
    EXPECT_EQ(r.version, "2026.10.0");
    EXPECT_EQ(r.cloudflareMode, "named");
    EXPECT_EQ(r.cloudflareAuthMode, "token");
    EXPECT_EQ(r.instanceID, "default");
    EXPECT_EQ(r.instanceName, "实例1");
    EXPECT_TRUE(*r.enable && *r.autoStart);
  }
}

TEST(Store, FileFormatOrderAndMode) {
  TempDir d;
  StoreLoad load;
  // Opening an empty directory reports kMissing and creates no file until the first change.
  auto s = TunnelStore::open(d.path(), load);
  EXPECT_EQ(load.state, StoreLoadState::kMissing);
  EXPECT_FALSE(pathExists(d.file("tunnels.json")));  // never changed: nothing written
  auto b = rec("frpc", "bbbbbbbbbbbbbbbb", "z<b>&");
  b.createdAt = Stamp::at(2'000'000'000'000'000'000);
  auto a = rec("frpc", "aaaaaaaaaaaaaaaa", "a");
  a.createdAt = b.createdAt;
  // One putMany call stores four records, two dated frpc ones with equal creation times and two
  // undated ones whose empty ids become "default".
  ASSERT_TRUE(s->putMany({b, a, rec("cloudflared", ""), rec("frpc", "")}));
  auto text = d.read("tunnels.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\n  {\n    \"name\": \"frpc\""), std::string::npos);
  EXPECT_NE(text.find("z\\u003cb\\u003e\\u0026"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(d.file("tunnels.json").c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto list = s->listByType("frpc");
  ASSERT_EQ(list.size(), 3u);
  // The default instance sorts first, then the rest by creation time.
  EXPECT_EQ(list[0].instanceID, "default");
  EXPECT_EQ(list[1].instanceID, "aaaaaaaaaaaaaaaa");  // same time: by name
  EXPECT_EQ(list[2].instanceID, "bbbbbbbbbbbbbbbb");
  EXPECT_LT(text.find("\"frpc\""), text.find("\"cloudflared\""));

  StoreLoad again;
  // Reopening reads the same records back, in the same order, and reports kLoaded.
  auto s2 = TunnelStore::open(d.path(), again);
  EXPECT_EQ(again.state, StoreLoadState::kLoaded);
  EXPECT_EQ(s2->listByType("frpc"), list);
}

TEST(Store, UndatedRecordsKeepFileOrderBeforeDatedOnes) {
  TempDir d;
  // Only the first record has created_at; the fourth has no instance_id and so becomes the default
  // instance.
  ASSERT_TRUE(d.write("tunnels.json", R"([
    {"name":"frpc","instance_id":"cccccccccccccccc","instance_name":"z","created_at":"2020-01-01T00:00:00Z"},
    {"name":"frpc","instance_id":"bbbbbbbbbbbbbbbb","instance_name":"y"},
    {"name":"frpc","instance_id":"aaaaaaaaaaaaaaaa","instance_name":"x"},
    {"name":"frpc","instance_name":"d"},
    {"name":"easytier","desired_state":"Running","download_mode":"NEVER"}])"));
  StoreLoad load;
  auto s = TunnelStore::open(d.path(), load);
  ASSERT_EQ(load.state, StoreLoadState::kLoaded);
  auto list = s->listByType("frpc");
  ASSERT_EQ(list.size(), 4u);
  // Expected order: default first, then the undated b and a in the order they appear in the file,
  // then the dated c last.
  EXPECT_EQ(list[0].instanceID, "default");
  EXPECT_EQ(list[1].instanceID, "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(list[2].instanceID, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(list[3].instanceID, "cccccccccccccccc");
  auto et = s->get("easytier");
  ASSERT_TRUE(et);
  // Loaded records pass through the same normalization as put ones: "Running" becomes "stopped"
  // and "NEVER" becomes "never".
  EXPECT_EQ(et->desiredState, "stopped");
  EXPECT_EQ(et->downloadMode, "never");
}

TEST(Store, DamagedFileIsCopiedAsideAndTheStoreStartsEmpty) {
  // Four damaged inputs: cut-off JSON, an unknown tunnel name, an object where an array is
  // expected, and a string given for enable.
  for (std::string bad : {"{", R"([{"name":"wireguard"}])", R"({"name":"frpc"})", R"([{"name":"frpc","enable":"yes"}])"}) {
    TempDir d;
    ASSERT_TRUE(d.write("tunnels.json", bad));
    StoreLoad load;
    auto s = TunnelStore::open(d.path(), load);
    // Each is reported as kRepaired; the store stays usable but empty, and a copy with the
    // original bytes is left beside the file under load.backup.
    EXPECT_EQ(load.state, StoreLoadState::kRepaired) << bad;
    EXPECT_TRUE(s->usable());
    EXPECT_EQ(s->countByType("frpc"), 0u);
    ASSERT_FALSE(load.backup.empty());
    EXPECT_EQ(d.read(baseName(load.backup)), bad);
    EXPECT_EQ(d.read("tunnels.json"), bad);  // replaced only by the next change
    ASSERT_TRUE(s->put(rec("frpc", "")));
    EXPECT_NE(d.read("tunnels.json"), bad);
  }
}

TEST(Store, UnreadableFileIsNeverOverwritten) {
  TempDir d;
  // A folder at the file's path makes reading fail with an error other than not-found.
  ASSERT_TRUE(mkdirAll(d.file("tunnels.json")));  // reading a folder fails
  StoreLoad load;
  auto s = TunnelStore::open(d.path(), load);
  // kUnreadable makes the store refuse every change, so whatever sits at the path is left as it
  // is.
  EXPECT_EQ(load.state, StoreLoadState::kUnreadable);
  EXPECT_FALSE(s->usable());
  EXPECT_FALSE(s->put(rec("frpc", "")));
  EXPECT_EQ(s->countByType("frpc"), 0u);
  EXPECT_TRUE(isDir(d.file("tunnels.json")));
}

TEST(Store, FailedWritesLeaveMemoryAsItWas) {
  TempDir d;
  bool failing = false;
  StoreLoad load;
  // The injected writer lets the test switch writes to failing while the same store stays open.
  auto s = TunnelStore::open(d.path(), load, [&](const std::string& path, std::string_view data) -> Status {
    if (failing) return fail("disk full");
    return writeFile(path, data, 0600);
  });
  auto first = rec("frpc", "", "one");
  ASSERT_TRUE(s->put(first));
  failing = true;
  auto changed = rec("frpc", "", "two");
  // Each failed change, whether put, putMany, updateInstance or delete, must leave get and
  // countByType as they were before the call.
  EXPECT_FALSE(s->put(changed));
  EXPECT_EQ(s->get("frpc")->instanceName, "one");
  EXPECT_FALSE(s->put(rec("easytier", "")));
  EXPECT_EQ(s->countByType("easytier"), 0u);
  // putMany is all or nothing: neither the rename to "three" nor the new easytier record is kept.
  EXPECT_FALSE(s->putMany({rec("frpc", "", "three"), rec("easytier", "")}));
  EXPECT_EQ(s->get("frpc")->instanceName, "one");
  auto upd = s->updateInstance("frpc", "", [](TunnelRecord& r) -> Status {
    r.instanceName = "four";
    return {};
  });
  EXPECT_FALSE(upd);
  EXPECT_EQ(s->get("frpc")->instanceName, "one");
  failing = false;
  ASSERT_TRUE(s->put(rec("frpc", "abababababababab")));
  failing = true;
  EXPECT_FALSE(s->deleteInstanceIfMultiple("frpc", "abababababababab"));
  EXPECT_EQ(s->countByType("frpc"), 2u);
}

TEST(Store, DeleteKeepsTheLastInstance) {
  TempDir d;
  StoreLoad load;
  auto s = TunnelStore::open(d.path(), load);
  ASSERT_TRUE(s->put(rec("frpc", "")));
  // Deleting the only instance of a type is refused with a fixed message, and an unknown id gives
  // kErrInstanceNotFound.
  auto only = s->deleteInstanceIfMultiple("frpc", "");
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().message(), "at least one tunnel instance is required");
  EXPECT_TRUE(s->deleteInstanceIfMultiple("frpc", "nope").error().is(kErrInstanceNotFound));
  auto other = rec("frpc", "0123456789abcdef");
  ASSERT_TRUE(s->put(other));
  // "default" finds the record that was put with an empty id, because normalization filled that id
  // in.
  ASSERT_TRUE(s->deleteInstanceIfMultiple("frpc", "default"));
  ASSERT_TRUE(s->get("frpc"));
  EXPECT_EQ(s->get("frpc")->instanceID, "0123456789abcdef");
  // wireguard is not an accepted tunnel type, so put fails.
  EXPECT_FALSE(s->put(rec("wireguard", "")));
}

}  // namespace
}  // namespace vorna::tunnels
