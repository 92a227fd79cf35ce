// Benchmark driver: runs the package builder or the verifier once on the
// given paths. Compiled by bench/vra/run.sh against the build's libraries;
// not part of the program.
#include <cstdio>
#include <cstring>

#include "vra/builder.h"
#include "vra/package.h"

int main(int argc, char** argv) {
  using namespace vorna::vra;
  if (argc == 4 && std::strcmp(argv[1], "build") == 0) {
    auto r = Build(argv[2], argv[3], true);
    if (!r) {
      std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("%zu files, %lld bytes\n", r->FileCount, static_cast<long long>(r->TotalBytes));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "verify") == 0) {
    auto v = VerifyFile(argv[2]);
    if (!v) {
      std::fprintf(stderr, "verify: %s\n", v.error().message().c_str());
      return 1;
    }
    std::printf("%zu files\n", v->FileCount);
    return 0;
  }
  std::fprintf(stderr, "usage: driver build SOURCE OUTPUT | driver verify PACKAGE\n");
  return 2;
}
