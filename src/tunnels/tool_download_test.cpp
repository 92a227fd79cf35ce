// The download pipeline's pieces: sources and their ranking, release assets,
// digests, the streamed download, the header check, the executable search
// and the replacement with a backup.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/client.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "tunnels/prepare.h"
#include "tunnels/release.h"
#include "tunnels/sources.h"
#include "tunnels/tool_install.h"
#include "tunnels/update.h"
#include "tunnels/update_staging.h"

namespace vorna::tunnels {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Builds a minimal header that validateExecutableFile accepts: four magic bytes, then 3 + 9 + 2
// fixed bytes, so the machine number lands at offsets 18 and 19, low byte first, with tail
// appended after it. For example, machine 183 gives byte 183 followed by byte 0.
std::string elfFor(uint16_t machine, const std::string& tail = "") {
  std::string h = "\x7f" "ELF";
  h += std::string("\x02\x01\x01", 3);
  h += std::string(9, '\0');
  h += std::string("\x02\x00", 2);
  h.push_back(char(machine & 0xff));
  h.push_back(char(machine >> 8));
  return h + tail;
}

// Returns the machine number the build's architecture uses, or 0 elsewhere; the header test swaps
// between the two known values to build a header for the other machine.
uint16_t hostMachine() {
#if defined(__x86_64__)
  return 62;
#elif defined(__aarch64__)
  return 183;
#else
  return 0;
#endif
}

// Builds a spec whose repo and executable names come from toolRepo and toolExecutableNames for the
// given tool name.
ManagedToolSpec spec(const std::string& name, const std::string& version) {
  ManagedToolSpec s;
  s.name = name;
  s.version = version;
  s.repo = toolRepo(name);
  s.executableNames = toolExecutableNames(name);
  return s;
}

TEST(Sources, Candidates) {
  struct Case {
    std::vector<std::string> accelerators;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"https://h.test/a"}},
      {{"https://m.test/x?u={url}&v={url}"}, {"https://h.test/a", "https://m.test/x?u=https://h.test/a&v=https://h.test/a"}},
      {{"https://m.test///"}, {"https://h.test/a", "https://m.test/https://h.test/a"}},
      {{"https://m.test/", "https://m.test", " ", "{url}"}, {"https://h.test/a", "https://m.test/https://h.test/a"}},
  };
  // The direct URL is trimmed and comes first. An accelerator with {url} has every placeholder
  // replaced; one without has its trailing slashes cut to one and the URL appended. Blank entries
  // and entries that give an earlier candidate again, such as a bare {url}, are dropped.
  for (const auto& c : cases) EXPECT_EQ(candidateURLs(" https://h.test/a ", c.accelerators), c.want);
  // A blank URL yields no candidates at all.
  EXPECT_TRUE(candidateURLs("  ", {}).empty());
}

TEST(Sources, RankingKeepsEveryCandidate) {
  std::vector<std::string> all{"a", "b", "c", "d"};
  std::vector<ProbeResult> results{{"c", milliseconds(30), std::nullopt},
                                   {"a", {}, Error("HTTP 416")},
                                   {"d", milliseconds(10), std::nullopt}};
  // Successful probes come first by latency (d at 10ms, then c at 30ms); the failed a and the
  // unprobed b follow in their input order.
  EXPECT_EQ(rankProbeResults(all, results), (std::vector<std::string>{"d", "c", "a", "b"}));
  std::vector<ProbeResult> failed{{"b", {}, Error("x")}, {"a", {}, Error("y")}};
  // With no successful probe, the input order is returned unchanged.
  EXPECT_EQ(rankProbeResults(all, failed), all);
  // Equal latencies keep the order of collection.
  std::vector<ProbeResult> ties{{"b", milliseconds(5), std::nullopt}, {"a", milliseconds(5), std::nullopt}};
  EXPECT_EQ(rankProbeResults({"a", "b"}, ties), (std::vector<std::string>{"b", "a"}));
}

TEST(Sources, HealthWindows) {
  SourceHealthTracker t;
  DownloadTimings timings;
  auto now = SourceClock::now();
  // Entries are recorded at past times so that the cache windows can be checked against now.
  t.recordDownload("failed", seconds(3), Error("SHA-256 校验失败"), now - seconds(90));
  t.recordDownload("served", seconds(4), std::nullopt, now - minutes(5));
  t.recordProbe("probed", milliseconds(7), std::nullopt, now - seconds(30));
  t.recordProbe("stale", milliseconds(7), std::nullopt, now - minutes(3));
  t.recordDownload("old failure", seconds(1), Error("x"), now - minutes(3));

  // A download that failed 90s ago is still reported, carrying its error message.
  auto f = t.cachedProbe("failed", now, timings);
  ASSERT_TRUE(f && f->err);
  EXPECT_EQ(f->err->message(), "SHA-256 校验失败");
  auto s = t.cachedProbe("served", now, timings);
  ASSERT_TRUE(s && !s->err);
  // A successful download counts as a probe whose latency is the download time, here 4s, even
  // after 5 minutes.
  EXPECT_EQ(s->latency, seconds(4));
  EXPECT_EQ(t.cachedProbe("probed", now, timings)->latency, milliseconds(7));
  // A probe 3 minutes old and a failure 3 minutes old have both expired, while a 30s-old probe is
  // still cached.
  EXPECT_FALSE(t.cachedProbe("stale", now, timings));
  EXPECT_FALSE(t.cachedProbe("old failure", now, timings));
  EXPECT_FALSE(t.cachedProbe("unknown", now, timings));
  // A newer successful download replaces the earlier failure for the same source.
  t.recordDownload("failed", seconds(1), std::nullopt, now);
  EXPECT_FALSE(t.cachedProbe("failed", now, timings)->err);
}

TEST(Sources, ProbeTimeoutAndDurations) {
  DownloadOptions o;
  // Without a timeout the probe uses 8s; a positive 2s timeout is used as given; zero falls back
  // to 8s.
  EXPECT_EQ(probeTimeout(o), seconds(8));
  o.timeout = seconds(2);
  EXPECT_EQ(probeTimeout(o), seconds(2));
  o.timeout = seconds(0);
  EXPECT_EQ(probeTimeout(o), seconds(8));
  // Under a second prints milliseconds; under a minute prints seconds with any fraction to the
  // millisecond; longer prints minutes and seconds, so 63s becomes 1m3s.
  EXPECT_EQ(formatCompactDuration(milliseconds(245)), "245ms");
  EXPECT_EQ(formatCompactDuration(milliseconds(1503)), "1.503s");
  EXPECT_EQ(formatCompactDuration(seconds(63)), "1m3s");
  EXPECT_EQ(formatCompactDuration(seconds(15)), "15s");
}

TEST(Release, AssetNamesAndSelection) {
  struct Case {
    std::string tool, version, asset;
    bool match;
  } cases[] = {
      {"frpc", "v0.71.0", "frp_0.71.0_linux_amd64.tar.gz", true},
      {"frpc", "0.71.0", "FRP_0.71.0_LINUX_AMD64.TAR.GZ", true},
      {"frpc", "v0.71.0", "frp_0.71.0_linux_amd64.zip", true},
      {"frpc", "v0.71.0", "frp_0.71.0_linux_arm64.tar.gz", false},
      {"easytier", "v2.6.4", "easytier-linux-x86_64-v2.6.4.zip", true},
      {"easytier", "v2.6.4", "easytier-linux-x86_64-2.6.4.zip", false},
      {"cloudflared", "2026.10.0", "cloudflared-linux-amd64", true},
      {"cloudflared", "2026.10.0", "cloudflared-linux-amd64.deb", false},
  };
  // Matching ignores case and a leading v in the version and accepts .tar.gz or .zip for frp. It
  // rejects another architecture, needs the v in easytier names and takes only the bare
  // cloudflared binary, not a package.
  for (const auto& c : cases)
    EXPECT_EQ(matchesToolAsset(c.asset, spec(c.tool, c.version), "linux", "amd64"), c.match) << c.asset;
  // For easytier, arm64 is spelled aarch64 in the asset name.
  EXPECT_EQ(*expectedAssetName("linux", "arm64", spec("easytier", "v2.6.4")), "easytier-linux-aarch64-v2.6.4.zip");
  EXPECT_EQ(expectedAssetName("linux", "mips", spec("frpc", "v1")).error().message(), "frp 不支持当前架构: mips");
  EXPECT_EQ(expectedAssetName("plan9", "amd64", spec("cloudflared", "1")).error().message(),
            "Cloudflare Tunnel 不支持当前平台: plan9/amd64");

  GitHubRelease r;
  r.tagName = "v0.71.0";
  r.assets = {{"frp_sha256_checksums.txt", "", "", 10}, {"frp_0.71.0_windows_amd64.zip", "", "", 10}};
  // Neither asset fits the host, so the error names the host architecture and lists every asset
  // the release offers.
  auto none = selectReleaseAsset(r, spec("frpc", "v0.71.0"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), fmt::format("未找到 frpc 的 linux/{} 资源，可用资源: frp_sha256_checksums.txt, "
                                                "frp_0.71.0_windows_amd64.zip",
                                                hostArchToken()));
  // A negative size is stored as 0, unknown keys are ignored, and a tag_name of the wrong JSON
  // type fails the parse.
  auto parsed = parseRelease(R"({"tag_name":"v1","assets":[{"name":"a","size":-4,"digest":"sha256:x"}],"x":1})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->assets.at(0).size, 0);
  EXPECT_FALSE(parseRelease(R"({"tag_name":1})"));
}

TEST(Release, Digests) {
  std::string d(64, 'a');
  // normalizeSHA256 trims and lowercases, and a 63-character value gives "".
  EXPECT_EQ(normalizeSHA256("  " + std::string(64, 'A') + " "), d);
  EXPECT_EQ(normalizeSHA256(std::string(63, 'a')), "");
  // digestSHA256 accepts the sha256: prefix in any case and returns "" for another algorithm.
  EXPECT_EQ(digestSHA256("SHA256:" + std::string(64, 'A')), d);
  EXPECT_EQ(digestSHA256("sha512:" + d), "");

  std::string b(64, 'b'), c(64, 'c');
  // The first line has no file name and is skipped; the next line matches despite the star before
  // the name and the CRLF ending, so b wins over the later c line.
  std::string text = c + "\n" + b + "  *frp_1_linux_amd64.tar.gz\r\n" + c + "  frp_1_linux_amd64.tar.gz\n";
  EXPECT_EQ(checksumFromText(text, "frp_1_linux_amd64.tar.gz"), b);
  // A path before the name, another letter case and extra fields after it still match, while a
  // hash with no name gives "".
  EXPECT_EQ(checksumFromText(b + " ./dist/FRP_1_LINUX_AMD64.TAR.GZ extra\n", "frp_1_linux_amd64.tar.gz"), b);
  EXPECT_EQ(checksumFromText(b + "\n", "frp_1_linux_amd64.tar.gz"), "");

  DownloadOptions o;
  o.release.builtinDigests["cloudflared-linux-amd64"] = d;
  GitHubAsset asset{"cloudflared-linux-amd64", "", "", 0};
  // The built-in digest is returned for the first spec's version but not for 2026.11.0, where with
  // no pin the result is "".
  EXPECT_EQ(*resolveExpectedSHA(Context::background(), {}, spec("cloudflared", "v2026.10.0"), asset, o), d);
  EXPECT_EQ(*resolveExpectedSHA(Context::background(), {}, spec("cloudflared", "2026.11.0"), asset, o), "");
  auto pinned = spec("cloudflared", "2026.11.0");
  pinned.sha256 = " " + std::string(64, 'C') + " ";
  // A pinned sha256 is trimmed and lowercased and is used in place of the built-in table.
  EXPECT_EQ(*resolveExpectedSHA(Context::background(), {}, pinned, asset, o), c);
  pinned.sha256 = std::string(63, 'c');
  // A malformed pin is an error even when unverified downloads are allowed.
  o.allowUnverified = true;
  EXPECT_EQ(resolveExpectedSHAForDownload(Context::background(), {}, pinned, asset, o).error().message(),
            "invalid SHA-256");
}

TEST(Install, HeaderCheck) {
  TempDir dir;
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {elfFor(hostMachine(), "rest"), ""},
      {"\x7f" "EL", "读取文件头失败: unexpected EOF"},
      {"MZ" + std::string(100, '\0'), "文件头不是受支持的可执行格式"},
      {"\xcf\xfa\xed\xfe" + std::string(100, '\0'), "文件头不是受支持的可执行格式"},
      {elfFor(hostMachine() == 62 ? 183 : 62), "文件头不是受支持的可执行格式"},
      {"<html>not a program</html>", "文件头不是受支持的可执行格式"},
  };
  // Each case overwrites the same file, and an empty expected error means the check passes. Three
  // bytes fail as a short read; non-ELF headers and an ELF for the other machine fail as
  // unsupported.
  for (const auto& c : cases) {
    ASSERT_TRUE(dir.write("f", c.bytes));
    auto st = validateExecutableFile(dir.file("f"));
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

TEST(Install, FindingTheExecutable) {
  TempDir dir;
  // The tree holds FRPC inside a subfolder named deeper, which sorts before frpc.exe.
  ASSERT_TRUE(mkdirAll(dir.file("x/frp_1/deeper")).has_value());
  ASSERT_TRUE(dir.write("x/frp_1/deeper/FRPC", "1"));
  ASSERT_TRUE(dir.write("x/frp_1/frpc.exe", "2"));
  // Entries are walked depth first in name order, so the folder is entered before frpc.exe is
  // seen, and the name match ignores case.
  EXPECT_EQ(*findExecutableInDir(dir.file("x"), {"frpc", "frpc.exe"}), dir.file("x/frp_1/deeper/FRPC"));
  EXPECT_EQ(findExecutableInDir(dir.file("x"), {"easytier-core", "easytier-core.exe"}).error().message(),
            fmt::format("未在 {} 中找到可执行文件 easytier-core/easytier-core.exe", dir.file("x")));
  // A missing folder is an error, not an empty result.
  EXPECT_FALSE(findExecutableInDir(dir.file("missing"), {"frpc"}));
  // The archive type is chosen by suffix alone, so an unknown suffix fails without the file
  // existing.
  EXPECT_EQ(extractArchive(dir.file("a.7z"), dir.file("out")).error().message(), "不支持的压缩格式: a.7z");
  EXPECT_EQ(ensureExecutable(dir.file("x")).error().message(), dir.file("x") + " 是目录，不是可执行文件");
}

TEST(Install, StreamedDownloadChecks) {
  std::string body = "tool bytes";
  testing::LoopbackServer server([&](const testing::TestRequest& r) {
    if (r.target == "/missing") return testing::rawResponse(404, "no");
    return testing::rawResponse(200, body);
  });
  TempDir dir;
  // Removes earlier output first, because downloadToFile refuses a target that already exists.
  auto get = [&](const std::string& path, FileDownload d) {
    std::string target = dir.file("out");
    ::unlink(target.c_str());
    return downloadToFile(Context::background(), server.url(path), target, d);
  };
  FileDownload upper;
  // An uppercase expected digest still matches.
  upper.expectedSHA256 = toUpper(sha256Hex(body));
  ASSERT_TRUE(get("/a", upper));
  EXPECT_EQ(dir.read("out"), body);
  struct stat info{};
  ASSERT_EQ(::stat(dir.file("out").c_str(), &info), 0);
  // The downloaded file is created with owner-only permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto opts = [](std::string sha, int64_t size, int64_t max, bool english) {
    FileDownload d;
    d.expectedSHA256 = std::move(sha);
    d.expectedSize = size;
    d.maxBytes = max;
    d.englishStatus = english;
    return d;
  };
  struct Case {
    std::string path;
    FileDownload d;
    std::string error, kind;
  } cases[] = {
      {"/a", opts(std::string(64, '0'), 0, 0, false),
       fmt::format("SHA-256 校验失败: 期望 {}，实际 {}", std::string(64, '0'), sha256Hex(body)), kErrChecksumMismatch},
      {"/a", opts("", 4, 0, false), "download size mismatch: expected 4 bytes, got 10 bytes", kErrSizeMismatch},
      {"/a", opts("", 0, 4, false), "下载内容超过大小上限 4 字节", kErrSizeMismatch},
      {"/missing", opts("", 0, 0, false), "下载失败: HTTP 404", kErrHTTPStatus},
      {"/missing", opts("", 0, 0, true), "download failed: HTTP 404", kErrHTTPStatus},
  };
  // Each failure has its own error kind and leaves no output file. The size case fails on the
  // 10-byte Content-Length before any body is written; the cap case fails because 10 exceeds 4.
  for (const auto& c : cases) {
    auto st = get(c.path, c.d);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(st.error().is(c.kind)) << c.error;
    EXPECT_FALSE(pathExists(dir.file("out"))) << c.error;
  }
  // An existing target is never overwritten.
  ASSERT_TRUE(dir.write("keep", "mine"));
  // The target is opened exclusively, so an existing file makes the call fail, and since the call
  // did not create it, the file is kept.
  EXPECT_FALSE(downloadToFile(Context::background(), server.url("/a"), dir.file("keep"), {}));
  EXPECT_EQ(dir.read("keep"), "mine");
}

TEST(Install, ReplacementWithBackup) {
  TempDir dir;
  ASSERT_TRUE(dir.write("new", elfFor(hostMachine(), "new")));
  std::string installed = dir.file("tool/frpc");
  // With nothing installed there is no backup, and restoring removes the new file.
  auto fresh = installToolExecutableWithBackup(dir.file("new"), installed);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->existed);
  ASSERT_TRUE(restoreToolExecutableBackup(*fresh, installed));
  EXPECT_FALSE(pathExists(installed));

  ASSERT_TRUE(dir.write("old", elfFor(hostMachine(), "old")));
  // Installs an earlier executable at the same path to serve as the one being replaced.
  ASSERT_TRUE(installToolExecutableAs(dir.file("old"), dir.file("tool"), "frpc"));
  auto b = installToolExecutableWithBackup(dir.file("new"), installed);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->existed);
  EXPECT_EQ(dir.read("tool/frpc"), elfFor(hostMachine(), "new"));
  struct stat info{};
  ASSERT_EQ(::stat(installed.c_str(), &info), 0);
  // The replacement gets mode 0755 whatever the staged file had.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_TRUE(restoreToolExecutableBackup(*b, installed));
  // Restoring moves the backup back into place, so nothing is left at the backup path.
  EXPECT_EQ(dir.read("tool/frpc"), elfFor(hostMachine(), "old"));
  EXPECT_FALSE(pathExists(b->path));

  // Restoring when the current executable is already gone puts the backup in place.
  auto again = installToolExecutableWithBackup(dir.file("new"), installed);
  ASSERT_TRUE(again);
  ::unlink(installed.c_str());
  // A current file that cannot be found is tolerated, and the backup is still moved in.
  ASSERT_TRUE(restoreToolExecutableBackup(*again, installed));
  EXPECT_EQ(dir.read("tool/frpc"), elfFor(hostMachine(), "old"));

  auto discard = installToolExecutableWithBackup(dir.file("new"), installed);
  ASSERT_TRUE(discard);
  // Cleanup deletes only the backup and keeps the newly installed file.
  cleanupToolExecutableBackup(*discard);
  EXPECT_FALSE(pathExists(discard->path));
  EXPECT_EQ(dir.read("tool/frpc"), elfFor(hostMachine(), "new"));
  // A staged file that is not an executable for this machine never replaces one.
  ASSERT_TRUE(dir.write("bad", "MZ......"));
  // The staged copy is checked before anything is moved, so the installed file is untouched.
  EXPECT_FALSE(installToolExecutableWithBackup(dir.file("bad"), installed));
  EXPECT_EQ(dir.read("tool/frpc"), elfFor(hostMachine(), "new"));
}

TEST(Prepare, NeverAndCustomPathsStayOffline) {
  TempDir dir;
  ASSERT_TRUE(dir.write("c.toml", "a = 1\n"));
  auto s = spec("frpc", "v0.71.0");
  s.configPath = dir.file("c.toml");
  s.downloadMode = "never";
  DownloadOptions o;
  // Points the release API at a loopback address so that the test reaches no public service.
  o.release.apiBase = "http://127.0.0.1:1";
  // Mode never with nothing cached fails with this message instead of downloading.
  EXPECT_EQ(prepareManagedTool(Context::background(), dir.path(), s, o).error().message(),
            "frpc 未找到本地缓存，且下载模式为 never");
  // A cached kernel of another version is still used in mode never, and in
  // mode auto when it carries no version record.
  ASSERT_TRUE(mkdirAll(dir.file("frpc")).has_value());
  ASSERT_TRUE(dir.write("frpc/frpc", elfFor(hostMachine())));
  ASSERT_TRUE(recordInstalledToolVersion(dir.file("frpc/frpc"), "v0.70.0"));
  // A cached file recorded as v0.70.0 is used in mode never even though v0.71.0 was asked for.
  EXPECT_EQ(prepareManagedTool(Context::background(), dir.path(), s, o)->second, dir.file("frpc/frpc"));
  s.downloadMode = "auto";
  s.version = "0.70.0";
  // In mode auto, asking for 0.70.0 returns the cached file recorded as v0.70.0.
  EXPECT_EQ(prepareManagedTool(Context::background(), dir.path(), s, o)->second, dir.file("frpc/frpc"));

  s.binaryPath = dir.file("c.toml");  // any existing file: the administrator's choice
  // A set binaryPath is returned as it is once it exists and is not a folder; the TOML file shows
  // that its content is not checked.
  EXPECT_EQ(prepareManagedTool(Context::background(), dir.path(), s, o)->second, dir.file("c.toml"));
  s.binaryPath = dir.path();
  EXPECT_EQ(prepareManagedTool(Context::background(), dir.path(), s, o).error().message(),
            dir.path() + " 是目录，不是可执行文件");
  // Host comparison ignores case and the port, and a host that only begins with github.com does
  // not count.
  EXPECT_TRUE(isGitHubURL("https://RAW.githubusercontent.com:443/x", o));
  EXPECT_FALSE(isGitHubURL("https://github.com.test/x", o));
}

TEST(Update, VersionOrder) {
  struct Case {
    std::string candidate, current;
    bool newer;
  } cases[] = {
      {"v0.72.0", "0.71.0", true},   {"1.2", "1.2.0", false},       {"v0.71.0", "0.71.0", false},
      {"2.6.4-rc1", "2.6.4", false}, {"2.6.4", "2.6.4-rc1", true},  {"2.6.5-rc1", "2.6.4", true},
      {"2.6.4-rc2", "2.6.4-rc1", true}, {"", "", true},             {"", "1", false},
      {"2.6.10", "v2.6.4", true},    {"99999999999999999999.1", "0.2", true},  // the oversized run is dropped
  };
  // A leading v is ignored, missing parts count as zero, and a prerelease sorts below its release.
  // Prerelease numbers compare too, numeric parts compare as numbers (10 above 4), and an empty
  // candidate is newer only than an empty current version.
  for (const auto& c : cases)
    EXPECT_EQ(tunnelVersionNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(Update, RecordAndRetryRule) {
  ManagedToolUpdate idle;
  idle.name = "frpc";
  idle.state = "idle";
  Json j = encodeManagedToolUpdate(idle);
  // An unset start time is written as the zero timestamp, an empty message is left out, and
  // progress starts at 0.
  EXPECT_EQ(j["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("message"));
  EXPECT_EQ(j["progress"], 0);
  // The slow-source message gives the rate, the threshold, the elapsed time and the bytes received
  // so far.
  EXPECT_EQ(downloadSlowError(61680, 65536, seconds(17), 1048576).message(),
            "download source is too slow: 61680 B/s is below 65536 B/s after 17s (1048576 bytes downloaded)");
  struct Case {
    Error e;
    bool retry;
  } cases[] = {
      {Error("reset", http::kConnectionResetKind), true},
      {Error("late", http::kTimeoutKind), true},
      {Error("refused", http::kConnectionRefusedKind), true},
      {Error("x", http::kCanceledKind), false},
      {checksumMismatchError("a", "b"), false},
      {Error("x", kErrSizeMismatch), false},
      {Error("x", kErrHTTPStatus), false},
      {Error("x", kErrArtifact), false},
      {downloadSlowError(1, 2, seconds(1), 1), false},
      {Error("something else"), false},
  };
  // Only connection reset, timeout and refused errors are retried; cancellation, checksum, size,
  // HTTP status, artifact, slow-source and untyped errors end the attempt.
  for (const auto& c : cases) EXPECT_EQ(retryableDownloadError(c.e), c.retry) << c.e.message();
}

TEST(Update, SlowSourceIsAbandoned) {
  // Headers and a few bytes, then nothing: the rate watch ends the attempt.
  testing::LoopbackServer server([&](const testing::TestRequest&) -> std::string {
    // Promises 100000 bytes but sends three, so the measured rate stays far below the minimum.
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc";
  });
  TempDir dir;
  DownloadOptions o;
  // A minimum of 65536 B/s after a 50ms grace, checked every 20ms, ends the attempt well before
  // the 30s timeout.
  o.minDownloadRate = 65536;
  o.downloadRateGrace = milliseconds(50);
  o.downloadRateCheckInterval = milliseconds(20);
  o.timeout = seconds(30);
  auto s = spec("cloudflared", "1");
  GitHubAsset asset{"cloudflared-linux-amd64", server.url("/a"), "", 100000};
  auto staged = stageToolFromCandidates(Context::background(), dir.path(), {server.url("/a")}, "", s, asset, o, {});
  ASSERT_FALSE(staged);
  // The failure of the candidate is reported under the all-sources-failed message, with its URL
  // before the slow-source text.
  EXPECT_NE(staged.error().message().find("all update download sources failed: " + server.url("/a") +
                                          ": download source is too slow:"),
            std::string::npos)
      << staged.error().message();
  server.stop();
  // A list holding only a blank URL still fails, with the server already stopped.
  EXPECT_FALSE(stageToolFromCandidates(Context::background(), dir.path(), {" "}, "", s, asset, o, {}));
}

}  // namespace
}  // namespace vorna::tunnels
