// The 1Panel listing benchmark's two sides, driven by bench/onepanel/run.sh.
//
//   serve N DELAY_MS CURL_CONFIG   the fake catalogue host with N web
//       applications whose Compose files answer after DELAY_MS; writes a curl
//       config naming the same files, prints "<port> <CA file>" and serves
//       until its standard input closes.
//   list CONNECT CA ROUNDS          per round: a cold listing in an empty
//       data folder, then a warm one (verdicts cached); prints
//       "<cold s> <warm s> <listed>".
//   warm CONNECT CA COUNT           one cold listing, then COUNT warm ones,
//       one "<warm s>" line each: a steady warm load to profile.
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "catalogs/onepanel_catalog.h"
#include "fake_onepanel.h"

using namespace vorna;
using namespace vorna::catalogs::onepanel;

namespace {

constexpr std::string_view kCompose = "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n";

// Appends the low 16 bits of v as two little-endian bytes, low byte first: 0x0814 gives 0x14 then
// 0x08. Higher bits are dropped.
void put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
// Four little-endian bytes made from two put16 calls, low half first, so 0x04034b50 is written as
// 50 4b 03 04.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// One stored entry.
std::string zipOf(const std::string& name, const std::string& data) {
  // zlib crc32 seeded with 0 gives the CRC-32 of the whole data, which the ZIP headers must carry.
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  // The fields shared by the local header and the central directory entry: version needed 20, no
  // flags, method 0 (stored), the time and date, the CRC, equal compressed and uncompressed sizes
  // because nothing is compressed, the name length and no extra field.
  auto fields = [&](std::string& s) {
    put16(s, 20), put16(s, 0), put16(s, 0), put16(s, 0), put16(s, 0x21);
    put32(s, crc), put32(s, uint32_t(data.size())), put32(s, uint32_t(data.size()));
    put16(s, uint32_t(name.size())), put16(s, 0);
  };
  std::string out;
  // Local file header signature; the name and the raw data follow the shared fields at once.
  put32(out, 0x04034b50);
  fields(out);
  out += name + data;
  // The central directory begins right after the single entry, so its offset is the archive length
  // so far.
  uint32_t cdOffset = uint32_t(out.size());
  std::string cd;
  put32(cd, 0x02014b50);
  // The central entry adds "version made by" ahead of the shared fields.
  put16(cd, 20);
  fields(cd);
  // Comment length, disk number, internal and external attributes, then local header offset 0,
  // since the only entry starts the archive.
  put16(cd, 0), put16(cd, 0), put16(cd, 0), put32(cd, 0), put32(cd, 0);
  cd += name;
  out += cd;
  // End-of-central-directory record: disks 0 and 0, one entry on this disk and one in all, then
  // the directory's size and offset and no comment.
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, 1), put16(out, 1);
  put32(out, uint32_t(cd.size())), put32(out, cdOffset), put16(out, 0);
  return out;
}

int serve(int n, int delayMs, const std::string& configPath) {
  test::FakeOnePanel fake;
  std::string doc = R"({"apps":[)";
  std::string config;
  for (int i = 0; i < n; i++) {
    // Zero-padded keys, so i = 7 gives "app007"; from 1000 on the key simply grows longer.
    std::string key = fmt::format("app{:03}", i);
    if (i) doc += ",";
    doc += fmt::format(R"({{"id":"","additionalProperties":{{"key":"{}","type":"website"}},)"
                       R"("versions":[{{"id":"v","name":"1.0","lastModified":1,"files":[{{"name":"docker-compose.yml"}}]}}]}})",
                       key);
    // The served path is built from the same key, version name "1.0" and file name that the
    // listing entry names.
    std::string path = fmt::format("/stable/1panel/{}/1.0/docker-compose.yml", key);
    test::FakeReply r;
    r.body = std::string(kCompose);
    r.delay = std::chrono::milliseconds(delayMs);
    fake.set(path, r);
    config += fmt::format("url = \"https://{}{}\"\noutput = \"/dev/null\"\n", test::kFakeOfficialHost, path);
  }
  doc += "]}";
  test::FakeReply catalog;
  catalog.body = zipOf("1panel.json", doc);
  fake.set(std::string(kCatalogPath), catalog);
  // The catalogue URL is put first so a curl run fetches it before the Compose files.
  config = fmt::format("url = \"https://{}{}\"\noutput = \"/dev/null\"\n", test::kFakeOfficialHost, kCatalogPath) +
           config;
  if (auto st = writeFile(configPath, config, 0600); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::string connect = fake.connectTo();
  std::printf("%s %s\n", connect.substr(connect.rfind(':') + 1).c_str(), fake.caFile().c_str());
  // Flushes so a script reading the pipe gets the line now instead of at exit.
  std::fflush(stdout);
  std::string line;
  // Lines are thrown away; only end of input ends the loop, and the fake host serves until then.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

std::unique_ptr<Client> benchClient(const std::string& dir, const std::string& connect, const std::string& ca) {
  ClientOptions o;
  o.source.host = test::kFakeOfficialHost;
  o.source.connectTo = connect;
  o.source.caFile = ca;
  auto c = Client::NewClient(dir, o);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    return nullptr;
  }
  return std::move(*c);
}

// One listing's seconds, or a negative number after printing its error.
double timedListing(Client& c, size_t& listed) {
  // Only the List call is timed; client creation and folder removal stay outside the measure.
  auto start = std::chrono::steady_clock::now();
  auto l = c.List(Context::background(), false, "amd64");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return -1;
  }
  listed = l->Apps.size();
  return s;
}

int list(const std::string& connect, const std::string& ca, int rounds) {
  for (int round = 0; round < rounds; round++) {
    // The pid and round in the name keep concurrent runs and successive rounds apart, and removing
    // the folder after each round makes the next first listing cold again.
    std::string dir = fmt::format("/tmp/vorna-bench-onepanel.{}.{}", ::getpid(), round);
    auto c = benchClient(dir, connect, ca);
    if (!c) return 1;
    double secs[2];
    size_t listed = 0;
    // Both listings run on the same client: the first is cold, the second is warm, and a failure
    // in either ends the run with 1.
    for (double& s : secs)
      if ((s = timedListing(*c, listed)) < 0) return 1;
    std::printf("%.4f %.5f %zu\n", secs[0], secs[1], listed);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}

int warm(const std::string& connect, const std::string& ca, int count) {
  std::string dir = fmt::format("/tmp/vorna-bench-onepanel.{}.warm", ::getpid());
  auto c = benchClient(dir, connect, ca);
  if (!c) return 1;
  size_t listed = 0;
  // The cold listing only fills the cache; its time is not printed, and a failure sets rc to 1 so
  // the loop never starts.
  int rc = timedListing(*c, listed) < 0;
  for (int i = 0; i < count && rc == 0; i++) {
    double s = timedListing(*c, listed);
    if (s < 0) rc = 1;
    else std::printf("%.5f\n", s);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the mode is empty and falls through to the usage text.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (mode == "list" && argc == 5) return list(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "warm" && argc == 5) return warm(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s serve N DELAY_MS CURL_CONFIG | list CONNECT CA ROUNDS | warm CONNECT CA COUNT\n",
               argv[0]);
  return 2;
}
