// Runs compatibility passes of the CasaOS client over a catalogue whose
// Compose files answer after a delay, served by the loopback fake of the
// store, and prints the seconds of each pass and the listed count, one round
// per line. Every round starts with an empty data folder, so every
// application is fetched. With "normalize FILE COUNT" it normalises one
// Compose file COUNT times and prints the seconds of all of them. Driven by
// bench/catalog/compat.sh.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_compose_normalizer.h"
#include "fake_casaos.h"

using namespace vorna;
using namespace vorna::catalogs::casaos;

namespace {

const char* kCompose = R"(services:
  web:
    image: busybox:1.36
    command: ["httpd", "-f", "-p", "8080"]
    ports: ["8080:8080"]
x-casaos:
  main: web
  port_map: "8080"
)";

}  // namespace

namespace {

int normalizeMany(const char* path, int count) {
  auto data = readFile(path);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().message().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; i++) {
    auto out = NormalizeCompose(*data);
    if (!out) {
      std::fprintf(stderr, "refused: %s\n", out.error().message().c_str());
      return 1;
    }
  }
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "normalize") return normalizeMany(argv[2], std::atoi(argv[3]));
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s apps delay-ms rounds | normalize file count\n", argv[0]);
    return 2;
  }
  int apps = std::atoi(argv[1]);
  auto delay = std::chrono::milliseconds(std::atoi(argv[2]));
  int rounds = std::atoi(argv[3]);
  test::FakeCasaOS fake;
  std::string index = "[";
  for (int i = 0; i < apps; i++) {
    std::string id = fmt::format("App{:04}", i);
    std::string rel = "Apps/" + id + "/docker-compose.yml";
    fake.setFile(rel, kCompose);
    fake.delay(rel, delay);
    index += fmt::format(R"({}{{"id":"{}","title":"{}","compose_url":"{}"}})", i ? "," : "", id, id, rel);
  }
  fake.setFile("index.json", index + "]");

  for (int r = 0; r < rounds; r++) {
    std::string dir = (std::filesystem::temp_directory_path() / "vorna-bench-compat-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ClientOptions o;
    o.mirrorHost = test::kFakeMirrorHost;
    o.rawHost = test::kFakeRawHost;
    o.connectTo = fake.connectTo();
    o.caFile = fake.caFile();
    auto client = Client::New(dir, o);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().message().c_str());
      return 1;
    }
    Context ctx = Context::background();
    if (auto loaded = (*client)->loadCatalog(ctx, LoadMode::kListRefresh); !loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto list = (*client)->List(ctx, false, "amd64");
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().message().c_str());
      return 1;
    }
    std::printf("%.6f %zu\n", secs, list->Apps.size());
  }
  return 0;
}
