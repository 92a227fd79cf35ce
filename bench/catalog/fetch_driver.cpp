// Runs the own-format catalogue client against a catalogue host, one
// command per run, with an application manager over DATA. Used by the
// catalogue benchmark (bench/catalog/run.sh) and the catalogue integration
// test. Prints one JSON object; on a refusal {"error": message}, exit 1.
//
//   catalog-fetch-driver BASE-URL DATA list
//   catalog-fetch-driver BASE-URL DATA fetch ID      download and verify, then delete
//   catalog-fetch-driver BASE-URL DATA install ID
//   catalog-fetch-driver BASE-URL DATA icon ID
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "catalogs/vornaapps_service.h"
#include "vra/manager.h"

namespace {

using namespace vorna;
using namespace vorna::catalogs::vornaapps;
using namespace std::chrono_literals;

int printResult(const Json& j) {
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

int printError(const Error& e) {
  std::printf("%s\n", Json{{"error", e.message()}}.dump().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[3], "list") != 0 && argc != 5)) {
    std::fprintf(stderr, "usage: %s BASE-URL DATA list | fetch ID | install ID | icon ID\n", argv[0]);
    return 2;
  }
  std::string base = argv[1], data = argv[2], cmd = argv[3];
  vra::ManagerOptions mo;
  mo.readyTick = 20ms;
  mo.readyTimeout = 10s;
  mo.stopGrace = 2s;
  mo.baseEnvironment = {"PATH=/usr/bin:/bin"};
  auto manager = vra::Manager::NewManager(data + "/vra", nullptr, mo);
  if (!manager) return printError(manager.error());
  ServiceOptions opts;
  opts.deviceArchitecture = "amd64";
  auto service = Service::NewService(data, *manager, base, opts);
  if (!service) return printError(service.error());
  Context ctx = Context::background();
  int rc = 2;
  if (cmd == "list") {
    auto r = (*service)->List(ctx, false);
    if (!r) {
      rc = printError(r.error());
    } else {
      Json apps = Json::array();
      for (const auto& a : r->Apps) apps.push_back(appViewJSON(a));
      rc = printResult({{"apps", apps}, {"fromCache", r->FromCache}, {"refreshWarning", r->RefreshWarning}});
    }
  } else if (cmd == "fetch") {
    auto start = std::chrono::steady_clock::now();
    auto r = (*service)->FetchPackage(ctx, argv[4]);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      rc = printError(r.error());
    } else {
      ::unlink(r->c_str());
      rc = printResult({{"seconds", secs}});
    }
  } else if (cmd == "install") {
    auto r = (*service)->Install(ctx, argv[4]);
    if (!r) {
      rc = printError(r.error());
    } else {
      rc = printResult({{"installed", true}, {"warning", r->Warning}});
    }
  } else if (cmd == "icon") {
    auto r = (*service)->IconFile(ctx, argv[4]);
    if (!r) {
      rc = printError(r.error());
    } else {
      rc = printResult({{"path", r->path}, {"contentType", r->contentType}});
    }
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  }
  (*manager)->Close(Context::background().withTimeout(10s));
  return rc;
}
