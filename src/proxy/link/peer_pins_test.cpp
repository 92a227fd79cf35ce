/*
 * Exercises the pin store and the certificate fetch. PeerPins is checked for first-pin-wins, a
 * 0600 file that a second store reads back, a damaged file set aside and replaced, an unreadable
 * path left untouched while the pin still holds in memory, and an empty path. fetchPeerCertificate
 * is run against a live instance with and without TLS.
 */
#include "proxy/link/peer_pins.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "proxy/link/test_support.h"

namespace vorna::proxy::link {
namespace {

// Every other field is derived from `cert`, so a stored pin shows which remember call wrote it:
// cert "c1" gives instanceID "id-c1" and spkiSHA256 "kc1". firstSeen stays empty here, so a filled
// firstSeen after reloading comes from the store.
PeerPin pinOf(const std::string& addr, const std::string& cert) {
  PeerPin p;
  p.address = addr;
  p.instanceID = "id-" + cert;
  p.certSHA256 = cert;
  p.spkiSHA256 = "k" + cert;
  return p;
}

TEST(PeerPins, RemembersFirstPinOnlyAndPersistsPrivately) {
  TempDir dir;
  std::string path = joinPath(dir.path(), kPeerPinsFileName);
  {
    PeerPins pins(path);
    EXPECT_FALSE(pins.get("https://a:1"));
    ASSERT_TRUE(pins.remember(pinOf("https://a:1", "c1")));
    // remember still reports success for an address that already has a pin; the get below shows
    // that c1 remained.
    ASSERT_TRUE(pins.remember(pinOf("https://a:1", "c2")));  // an existing pin is kept
    ASSERT_TRUE(pins.remember(pinOf("https://b:2", "c3")));
    EXPECT_EQ(pins.get("https://a:1")->certSHA256, "c1");
  }
  // The first store is out of scope by now, so the mode check and `again` see only what reached
  // the file.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PeerPins again(path);
  auto a = again.get("https://a:1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->certSHA256, "c1");
  EXPECT_EQ(a->instanceID, "id-c1");
  EXPECT_EQ(a->spkiSHA256, "kc1");
  EXPECT_FALSE(a->firstSeen.empty());
  EXPECT_EQ(again.get("https://b:2")->certSHA256, "c3");
}

TEST(PeerPins, DamagedFileIsKeptAsideAndReplaced) {
  TempDir dir;
  std::string path = joinPath(dir.path(), kPeerPinsFileName);
  ASSERT_TRUE(writeFile(path, "{not json", 0600));
  log::ScopedCapture cap;
  PeerPins pins(path);
  EXPECT_FALSE(pins.get("https://a:1"));
  EXPECT_TRUE(cap.contains("已损坏"));
  bool aside = false;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(fmt::format("{}.corrupt-", kPeerPinsFileName), 0) == 0) aside = true;
  EXPECT_TRUE(aside);
  ASSERT_TRUE(pins.remember(pinOf("https://a:1", "c1")));
  // The file parses again, so the first write replaced the damaged content.
  EXPECT_TRUE(parseJSON(*readFile(path)));
}

TEST(PeerPins, UnreadableFileIsNeverOverwritten) {
  TempDir dir;
  std::string path = joinPath(dir.path(), kPeerPinsFileName);
  // With a directory at the path, the file cannot be read, so remember fails and the directory is
  // left as it was.
  ASSERT_TRUE(mkdirAll(path));  // a folder where the file should be: reading fails
  PeerPins pins(path);
  auto st = pins.remember(pinOf("https://a:1", "c1"));
  EXPECT_FALSE(st);
  EXPECT_TRUE(isDir(path));
  // The pin still holds for this run.
  EXPECT_EQ(pins.get("https://a:1")->certSHA256, "c1");
}

TEST(PeerPins, MemoryOnlyWithoutPath) {
  PeerPins pins("");
  ASSERT_TRUE(pins.remember(pinOf("https://a:1", "c1")));
  EXPECT_EQ(pins.get("https://a:1")->certSHA256, "c1");
}

TEST(FetchPeerCertificate, RefusedPortIsAConnectionError) {
  testing::LiveInstance plain(false);
  plain.start();
  // Starting and then stopping the instance leaves a loopback port that refuses connections.
  int port = plain.port();
  plain.stop();
  auto r = fetchPeerCertificate(Context::background(), "127.0.0.1:" + std::to_string(port), std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
}

TEST(FetchPeerCertificate, DigestsOfATLSPeerAndAPlainPort) {
  testing::LiveInstance tls(true);
  tls.start();
  auto r = fetchPeerCertificate(Context::background(), "127.0.0.1:" + std::to_string(tls.port()), std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->certSHA256.size(), 64u);
  // Hex of 32 bytes is 64 characters; padded base64 of 32 bytes is 44.
  EXPECT_EQ(r->spkiSHA256.size(), 44u);  // base64 of 32 bytes
  auto again = fetchPeerCertificate(Context::background(), "127.0.0.1:" + std::to_string(tls.port()), std::chrono::seconds(5));
  ASSERT_TRUE(again);
  // Two handshakes with the same instance give the same digest.
  EXPECT_EQ(again->certSHA256, r->certSHA256);

  testing::LiveInstance plain(false);
  plain.start();
  auto p = fetchPeerCertificate(Context::background(), "127.0.0.1:" + std::to_string(plain.port()), std::chrono::seconds(5));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("tls:"), std::string::npos) << p.error().message();
}

}  // namespace
}  // namespace vorna::proxy::link
