#include "terminal/records.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::terminal {
namespace {

std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

TermLists termPrefs(const core::Config& c) { return TermLists{c.TermFavorites, c.TermCommands}; }

Status setTermFavorites(core::Store& store, std::vector<core::TermFavorite> list) {
  return store.mutate([&](core::Config& c) -> Status {
    c.TermFavorites.assign(std::move(list));
    return {};
  });
}

Status setTermCommands(core::Store& store, std::vector<core::TermCommand> list) {
  return store.mutate([&](core::Config& c) -> Status {
    c.TermCommands.assign(std::move(list));
    return {};
  });
}

std::vector<core::TermCommand> builtinTermCommands(const BuiltinCommandOptions& opts) {
  std::string url = trimSpace(opts.scriptURL);
  std::string sum = toLower(trimSpace(opts.scriptSHA256));
  if (url.empty() || !isHex64(sum)) return {};
  // The script is downloaded to a temporary file and run only when it matches
  // the pinned digest; a mismatch runs nothing.
  std::string cmd = fmt::format(
      "f=$(mktemp) && {{ curl -fSL# -o \"$f\" {} && if printf '%s  %s\\n' {} \"$f\" | sha256sum -c --status; "
      "then bash \"$f\"; else echo 'SHA-256 mismatch: script not run' >&2; fi; rm -f \"$f\"; }}",
      shellSingleQuote(url), shellSingleQuote(sum));
  return {core::TermCommand{"配置信息", cmd, true}};
}

Status mergeBuiltinTermCommands(core::Store& store, const BuiltinCommandOptions& opts) {
  auto builtins = builtinTermCommands(opts);
  if (builtins.empty()) return {};
  auto missing = [&](const core::Config& c) {
    std::unordered_set<std::string> names;
    for (const auto& cmd : c.TermCommands) names.insert(cmd.Name);
    std::vector<core::TermCommand> out;
    for (const auto& b : builtins)
      if (names.insert(b.Name).second) out.push_back(b);
    return out;
  };
  if (missing(*store.snapshot()).empty()) return {};
  return store.mutate([&](core::Config& c) -> Status {
    for (auto& b : missing(c)) c.TermCommands.push_back(std::move(b));
    c.TermCommands.null = false;
    return {};
  });
}

}  // namespace vorna::terminal
