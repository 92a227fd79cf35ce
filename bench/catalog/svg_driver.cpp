// Sanitises one SVG file a number of times and prints the seconds of each
// round, one per line. Driven by bench/catalog/svg.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "catalogs/casaos_svg.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s file.svg rounds\n", argv[0]);
    return 2;
  }
  auto data = vorna::readFile(argv[1]);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().message().c_str());
    return 1;
  }
  int rounds = std::atoi(argv[2]);
  for (int i = 0; i < rounds; i++) {
    auto start = std::chrono::steady_clock::now();
    auto out = vorna::catalogs::casaos::sanitizeSVG(*data);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      std::fprintf(stderr, "refused: %s\n", out.error().message().c_str());
      return 1;
    }
    std::printf("%.6f\n", secs);
  }
  return 0;
}
