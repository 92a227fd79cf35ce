// The command-line flag parser on arbitrary argument lists (one per line).
#include <string>
#include <vector>

#include "base/flags.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in = vorna::fuzz::asText(data, size);
  // Splits the input on newlines into at most 64 arguments; a trailing newline adds no empty
  // argument, so "a\nb\n" gives {"a","b"} while "a\n\nb" keeps the empty middle one.
  while (!in.empty() && args.size() < 64) {
    size_t nl = in.find('\n');
    args.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  std::string addr, dataDir;
  int64_t port = 0;
  bool version = false;
  vorna::FlagSet fs("vorna");
  fs.stringVar(&addr, "addr", "", "listen address");
  fs.stringVar(&dataDir, "data", "data", "data directory");
  fs.intVar(&port, "port", 19188, "port");
  fs.boolVar(&version, "version", false, "print the version");
  auto outcome = fs.parse(args);
  // An error outcome must always come with a message to show the user.
  if (outcome == vorna::FlagSet::Outcome::kError) VORNA_FUZZ_CHECK(!fs.errorText().empty());
  // Parsing may take flags out of the list but never leaves more positional arguments than it was
  // given.
  VORNA_FUZZ_CHECK(fs.args().size() <= args.size());
  (void)fs.usage();
  return 0;
}
