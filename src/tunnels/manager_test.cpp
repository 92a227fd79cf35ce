/*
 * Exercises TunnelManager against a real store in a temporary directory: instance creation and
 * naming, frpc and cloudflared config saves with their validation errors and status codes, store
 * write failures, command-line import, log capping and clearing, public-URL discovery from
 * cloudflared log text, and moving a legacy executable into the tool cache. Each test builds its
 * own Fixture or opens the manager itself, so files and records never carry over between tests.
 * SaveInstanceConfig returns the current status next to its Status, so failure cases check that
 * status as well.
 */
#include "tunnels/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/temp_dir.h"
#include "tunnels/api.h"
#include "tunnels/public_url.h"

namespace vorna::tunnels {
namespace {

// Owns a temp directory and a manager opened on it; the optional writer replaces the store's file
// write so a test can make saves fail. Members are destroyed in reverse order, so the manager goes
// before its directory.
struct Fixture {
  TempDir dir;
  std::unique_ptr<TunnelManager> m;
  explicit Fixture(StoreWriter write = {}) {
    StoreLoad load;
    auto store = TunnelStore::open(dir.path(), load, std::move(write));
    // Empty options: prepare and the task runner fall back to the defaults the header describes.
    auto made = TunnelManager::create(dir.path(), std::move(store), {});
    m = std::move(*made);
  }
};

TEST(Manager, InstancesAndNames) {
  Fixture f;
  // The default instance answers before anything is created, while an unknown id is
  // kInstanceNotFound.
  auto none = f.m->GetInstance("frpc", "default");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, "unconfigured");
  EXPECT_TRUE(f.m->GetInstance("frpc", "abc").error().is(kErrInstanceNotFound));
  // An empty name on the first instance gives the id "default" and the first numbered name.
  auto first = f.m->CreateInstance("frpc", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->instanceID, "default");
  EXPECT_EQ(first->instanceName, "实例1");
  ASSERT_TRUE(f.m->CreateInstance("frpc", "实例2"));
  // A name of only spaces counts as empty: as the third instance it gets number 3 and a generated
  // 16-character id.
  auto third = f.m->CreateInstance("frpc", " ");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->instanceName, "实例3");
  EXPECT_EQ(third->instanceID.size(), 16u);
  EXPECT_EQ(f.m->ListInstances("frpc").size(), 3u);
  EXPECT_TRUE(f.m->ListInstances("wireguard").empty());
  // An unknown service lists nothing and maps to 404 when creating.
  EXPECT_EQ(tunnelErrorStatus(f.m->CreateInstance("wireguard", "").error()), 404);
  // Starting a never-saved instance fails with kErrNotConfigured but still returns its status.
  auto [status, st] = f.m->StartInstance(Context::background(), "easytier", "");
  EXPECT_TRUE(st.error().is(kErrNotConfigured));
  EXPECT_EQ(status.state, "unconfigured");
}

TEST(Manager, FrpcSaves) {
  Fixture f;
  TunnelConfigInput in;
  // With no text, no source and nothing stored, the save fails as a 400.
  auto [empty, st0] = f.m->SaveInstanceConfig(Context::background(), "frpc", "", in);
  ASSERT_FALSE(st0);
  EXPECT_EQ(st0.error().message(), "configuration content is empty");
  EXPECT_EQ(tunnelErrorStatus(st0.error()), 400);

  in.configText = "a = 1\n";
  // An uppercase 64-character digest is accepted and stored lowercased.
  in.sha256 = std::string(64, 'A');
  auto [s, st] = f.m->SaveInstanceConfig(Context::background(), "frpc", "", in);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s.source, "manual");
  EXPECT_EQ(s.sha256, std::string(64, 'a'));
  EXPECT_EQ(f.dir.read("frpc/config.toml"), "a = 1\n");
  // The written config file must be readable by its owner only (0600).
  struct stat info{};
  ASSERT_EQ(::stat(f.dir.file("frpc/config.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct Bad {
    std::function<void(TunnelConfigInput&)> set;
    std::string message;
  } bad[] = {
      {[](auto& i) { i.sha256 = std::string(63, 'a'); }, "SHA-256 is invalid"},
      {[](auto& i) { i.downloadMode = "sometimes"; }, "download mode must be auto, always, or never"},
      {[&](auto& i) { i.binaryPath = f.dir.path(); }, f.dir.path() + " 是目录，不是可执行文件"},
  };
  // Each bad field is rejected as a 400 and leaves the earlier save in place, so the returned
  // status is still configured.
  for (const auto& b : bad) {
    TunnelConfigInput x;
    b.set(x);
    auto [cur, err] = f.m->SaveInstanceConfig(Context::background(), "frpc", "", x);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), b.message);
    EXPECT_EQ(tunnelErrorStatus(err.error()), 400);
    EXPECT_TRUE(cur.configured);  // the current status comes with the failure
  }
  // Neither source nor text: the stored file stays; a local source is copied.
  ASSERT_TRUE(f.dir.write("src.toml", "b = 2\n"));
  // A local path as source copies the file's content and marks the source "local".
  TunnelConfigInput local;
  local.sourceInput = f.dir.file("src.toml");
  auto [l, lst] = f.m->SaveInstanceConfig(Context::background(), "frpc", "", local);
  ASSERT_TRUE(lst);
  EXPECT_EQ(l.source, "local");
  EXPECT_EQ(l.configText, "b = 2\n");
  TunnelConfigInput missing;
  missing.sourceInput = f.dir.file("nope.toml");
  // A missing local file is a 500, not a validation 400.
  auto [mcur, mst] = f.m->SaveInstanceConfig(Context::background(), "frpc", "", missing);
  ASSERT_FALSE(mst);
  EXPECT_EQ(tunnelErrorStatus(mst.error()), 500);  // a file-system failure, whatever its text says
}

TEST(Manager, CloudflaredSaves) {
  Fixture f;
  TunnelConfigInput first;
  // The default mode needs a token, so an empty input fails.
  auto [s0, st0] = f.m->SaveInstanceConfig(Context::background(), "cloudflared", "", first);
  ASSERT_FALSE(st0);
  EXPECT_EQ(st0.error().message(), "Cloudflare tunnel token is required");

  TunnelConfigInput named;
  // The surrounding spaces are trimmed: the file stores "tok", while the encoded status must not
  // contain it.
  named.cloudflareToken = " tok ";
  auto [s1, st1] = f.m->SaveInstanceConfig(Context::background(), "cloudflared", "", named);
  ASSERT_TRUE(st1);
  EXPECT_TRUE(s1.cloudflareTokenConfigured);
  EXPECT_EQ(encodeTunnelStatus(s1).dump().find("tok\""), std::string::npos);
  EXPECT_NE(f.dir.read("cloudflared/config.json").find("\"token\": \"tok\""), std::string::npos);

  TunnelConfigInput keep;  // a blank token keeps the stored one
  auto [s2, st2] = f.m->SaveInstanceConfig(Context::background(), "cloudflared", "", keep);
  ASSERT_TRUE(st2);
  EXPECT_TRUE(s2.cloudflareTokenConfigured);

  TunnelConfigInput quick;
  // The mode is trimmed and lowercased; switching to quick drops the token from both the status
  // and the file.
  quick.cloudflareMode = " QUICK ";
  quick.cloudflareURL = "http://127.0.0.1:8080";
  auto [s3, st3] = f.m->SaveInstanceConfig(Context::background(), "cloudflared", "", quick);
  ASSERT_TRUE(st3) << st3.error().message();
  EXPECT_EQ(s3.cloudflareMode, "quick");
  EXPECT_FALSE(s3.cloudflareTokenConfigured);
  EXPECT_EQ(f.dir.read("cloudflared/config.json").find("token"), std::string::npos);

  struct Bad {
    std::string mode, url, message;
  } bad[] = {
      {"quick", "127.0.0.1:8080", "Cloudflare quick tunnel URL is invalid"},
      {"quick", "ftp://x.test", "Cloudflare quick tunnel URL must use http or https"},
      {"tcp", "", "Cloudflare tunnel mode must be named or quick"},
  };
  // Each bad mode or URL is rejected as a 400.
  for (const auto& b : bad) {
    TunnelConfigInput x;
    x.cloudflareMode = b.mode;
    x.cloudflareURL = b.url;
    auto [cur, err] = f.m->SaveInstanceConfig(Context::background(), "cloudflared", "", x);
    ASSERT_FALSE(err) << b.url;
    EXPECT_EQ(err.error().message(), b.message);
    EXPECT_EQ(tunnelErrorStatus(err.error()), 400);
  }
  TunnelConfigInput creds;
  creds.cloudflareMode = "named";
  creds.cloudflareAuthMode = "credentials";
  creds.cloudflareTunnelID = "id";
  creds.cloudflareCredentialsPath = f.dir.path();
  // Credentials auth checks the path itself, so a directory is refused.
  auto [c1, cst] = f.m->SaveInstanceConfig(Context::background(), "cloudflared", "", creds);
  EXPECT_EQ(cst.error().message(), "Cloudflare credentials path is a directory");
}

TEST(Manager, FailedStoreWriteKeepsTheStoredRecord) {
  bool failing = false;
  // The writer fails only once `failing` is set, so the first save goes through.
  Fixture f([&](const std::string& path, std::string_view data) -> Status {
    if (failing) return fail("disk full");
    return writeFile(path, data, 0600);
  });
  TunnelConfigInput in;
  in.configText = "a = 1\n";
  ASSERT_TRUE(f.m->SaveInstanceConfig(Context::background(), "frpc", "", in).second);
  failing = true;
  in.configText = "a = 2\n";
  // The failed write is a 500, and the store still returns the first save's text.
  auto [s, st] = f.m->SaveInstanceConfig(Context::background(), "frpc", "", in);
  ASSERT_FALSE(st);
  EXPECT_EQ(tunnelErrorStatus(st.error()), 500);
  EXPECT_EQ(f.m->store().get("frpc")->configText, "a = 1\n");
}

TEST(Manager, CommandLineImport) {
  Fixture f;
  ASSERT_TRUE(f.dir.write("cli.toml", "c = 3\n"));
  ManagedToolSpec frpc;
  frpc.name = "frpc";
  frpc.configPath = f.dir.file("cli.toml");
  ManagedToolSpec cf;
  cf.name = "cloudflared";
  ManagedToolSpec et;
  et.name = "easytier";
  // Import goes on past failing specs: errors are joined with "; " in spec order, each prefixed by
  // its service, while frpc is still stored with source "cli" and desired state "running".
  auto st = f.m->ImportCLIWithForce(Context::background(), {frpc, cf, et}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "cloudflared: Cloudflare tunnel token is required; easytier: configuration source is empty");
  auto r = f.m->store().get("frpc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "cli");
  EXPECT_EQ(r->desiredState, "running");
  EXPECT_EQ(r->configText, "c = 3\n");
  log::ScopedCapture cap;
  // Without force, a second import of an existing config succeeds and only logs that the
  // parameters were ignored.
  ASSERT_TRUE(f.m->ImportCLIWithForce(Context::background(), {frpc}, false));
  EXPECT_TRUE(cap.contains("[frpc] module configuration already exists; startup parameters were ignored"));
}

TEST(Manager, LogsAreCappedAndCleared) {
  Fixture f;
  ASSERT_TRUE(mkdirAll(f.dir.file("frpc")));
  // 2,000,000 filler bytes followed by "tail", so a tail read is easy to recognise.
  std::string big(2000000, 'x');
  big.append("tail");
  ASSERT_TRUE(f.dir.write("frpc/guard.log", big));
  // Zero, negative and oversized limits all come back as 1048576 bytes.
  for (int64_t n : {0, -1, 5000000}) EXPECT_EQ(f.m->InstanceLogs("frpc", "", n)->size(), 1048576u);
  // A limit of 4 returns the last four bytes, "tail".
  EXPECT_EQ(*f.m->InstanceLogs("frpc", "", 4), "tail");
  ASSERT_TRUE(f.dir.write("frpc/guard.log.2", "old"));
  // Clearing empties the current and rotated logs present and creates no rotated file that was
  // absent.
  ASSERT_TRUE(f.m->ClearInstanceLogs("frpc", ""));
  EXPECT_EQ(f.dir.read("frpc/guard.log"), "");
  EXPECT_EQ(f.dir.read("frpc/guard.log.2"), "");
  EXPECT_FALSE(pathExists(f.dir.file("frpc/guard.log.1")));
  // Logs of an unknown instance are kInstanceNotFound.
  EXPECT_TRUE(f.m->InstanceLogs("frpc", "abc", 10).error().is(kErrInstanceNotFound));
}

TEST(PublicURL, QuickAndNamedAddresses) {
  TempDir d;
  TunnelRecord quick;
  quick.name = "cloudflared";
  quick.instanceID = "default";
  quick.cloudflareMode = "quick";
  ASSERT_TRUE(mkdirAll(d.file("cloudflared")));
  // The quick-tunnel addresses are log text the discovery only parses (the
  // domain is the one the tool prints); nothing is resolved or dialled.
  ASSERT_TRUE(d.write("cloudflared/guard.log", "https://old-one.trycloudflare.com\n"));
  // Marks the current end of the log; URLs printed before the mark are ignored.
  ASSERT_TRUE(markCloudflareLogStart(d.path(), "cloudflared"));
  EXPECT_EQ(cloudflareActivePublicURL(d.path(), quick), "");  // printed before the start
  ASSERT_TRUE(d.write("cloudflared/guard.log",
                      "https://old-one.trycloudflare.com\nx https://A-b.trycloudflare.com:8443/ y "
                      "https://C-d.TRYCLOUDFLARE.com z\n"));
  // Of the URLs after the mark the last one wins, lowercased.
  EXPECT_EQ(cloudflareActivePublicURL(d.path(), quick), "https://c-d.trycloudflare.com");
  // An offset far past the file's size is taken as a rotated log and reading restarts at the
  // beginning.
  ASSERT_TRUE(writeCloudflareLogOffset(d.path(), 1 << 30, "cloudflared"));  // rotated: read from the start
  EXPECT_EQ(cloudflareActivePublicURL(d.path(), quick), "https://c-d.trycloudflare.com");

  TunnelRecord named = quick;
  named.cloudflareMode = "named";
  ASSERT_TRUE(restoreCloudflareLogOffset(d.path(), std::nullopt, "cloudflared"));
  // In named mode the hostname comes from the escaped JSON in the log, lowercased and given an
  // https scheme.
  ASSERT_TRUE(d.write("cloudflared/guard.log", R"(cfg {\"hostname\":\"App.Example.test\",\"service\":1})"));
  EXPECT_EQ(cloudflareActivePublicURL(d.path(), named), "https://app.example.test");
  // A negative stored offset is read back as an error.
  ASSERT_TRUE(d.write("cloudflared/cloudflare-public-url.offset", "-5\n"));
  EXPECT_FALSE(readCloudflareLogOffset(d.path(), "cloudflared"));

  // A missing file tails as empty.
  EXPECT_EQ(*tailFileFromOffset(d.file("missing"), 0, 10), "");
  ASSERT_TRUE(d.write("t", "0123456789"));
  // With an offset past the 10-byte file's end and a limit of 0, the whole file comes back.
  EXPECT_EQ(*tailFileFromOffset(d.file("t"), 20, 0), "0123456789");
  // After offset 2 the bytes are "23456789"; a limit of 3 keeps the last three, "789".
  EXPECT_EQ(*tailFileFromOffset(d.file("t"), 2, 3), "789");
  EXPECT_EQ(normalizeCloudflarePublicURL("ftp://x.test").error().message(),
            "Cloudflare tunnel public URL must use http or https");
}

}  // namespace
}  // namespace vorna::tunnels

namespace vorna::tunnels {
namespace {

// The smallest file the header check accepts: an ELF header for this machine.
std::string hostElf(const std::string& tail) {
  std::string h = "\x7f" "ELF";
  h += std::string("\x02\x01\x01", 3);
  h += std::string(9, '\0');
  h += std::string("\x02\x00", 2);  // e_type
  // Stored low byte first below; on hosts other than the two listed the field stays 0.
  uint16_t machine =
#if defined(__x86_64__)
      62;
#elif defined(__aarch64__)
      183;
#else
      0;
#endif
  h.push_back(char(machine & 0xff));
  h.push_back(char(machine >> 8));
  // The tail makes each fake executable's content distinct, so the test can tell which copy
  // reached the cache.
  return h + tail;
}

TEST(Manager, LegacyExecutableMovesIntoTheToolCache) {
  TempDir dir;
  // Each call reopens a manager on the same directory, so the migration in create runs again.
  auto open = [&] {
    StoreLoad load;
    return TunnelManager::create(dir.path(), TunnelStore::open(dir.path(), load), {});
  };
  {
    // The first run saves frpc's default record, and there is none for easytier.
    auto m = open();
    ASSERT_TRUE(m);
    TunnelConfigInput in;
    in.configText = "a = 1\n";
    ASSERT_TRUE((*m)->SaveInstanceConfig(Context::background(), "frpc", "", in).second);
  }
  // Without a default record nothing of EasyTier's old folder is touched.
  ASSERT_TRUE(mkdirAll(dir.file("app/frpc/bin")).has_value());
  ASSERT_TRUE(mkdirAll(dir.file("app/easytier")).has_value());
  ASSERT_TRUE(dir.write("app/frpc/bin/FRPC", hostElf("old kernel")));
  ASSERT_TRUE(dir.write("app/easytier/easytier-core", hostElf("et")));
  // Reopening copies frpc's old executable into frpc/frpc with mode 0755.
  ASSERT_TRUE(open());
  EXPECT_EQ(dir.read("frpc/frpc"), hostElf("old kernel"));
  struct stat info{};
  ASSERT_EQ(::stat(dir.file("frpc/frpc").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_FALSE(pathExists(dir.file("easytier/easytier-core")));
  EXPECT_TRUE(pathExists(dir.file("app/frpc/bin/FRPC")));  // copied, the old folder stays

  // A usable cached kernel is never replaced by the old folder's.
  ASSERT_TRUE(dir.write("app/frpc/bin/FRPC", hostElf("older still")));
  ASSERT_TRUE(open());
  EXPECT_EQ(dir.read("frpc/frpc"), hostElf("old kernel"));
}

}  // namespace
}  // namespace vorna::tunnels
