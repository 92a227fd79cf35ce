/*
 * Keeps the terminal's favourites and commands as two nullable list records in the config, each
 * converted to and from JSON by the codec functions here. Reads go through the records on a
 * config; setters replace a whole list inside Store::mutate. It also builds the built-in command
 * from a URL and a pinned SHA-256, and merges it into the stored commands by name.
 */
#include "terminal/records.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::terminal {
namespace {

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen):
// it's becomes 'it'\''s'.
std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Exactly 64 lowercase hex digits; the caller lowercases first.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Json termFavoriteToJson(const TermFavorite& f) { return Json{{"name", f.Name}, {"path", f.Path}}; }
Json termCommandToJson(const TermCommand& c) { return Json{{"name", c.Name}, {"cmd", c.Cmd}, {"direct", c.Direct}}; }

// The type names are the ones the file's error messages have always given.
Status termFavoriteFromJson(const Json& j, TermFavorite& f) {
  // A null entry leaves the defaults. The first field of the wrong type ends the read with its
  // error.
  if (auto st = core::requireConfigObject(j, "core.TermFavorite"); !st) return st;
  if (j.is_null()) return {};
  if (auto st = readString(j, "name", f.Name); !st) return st;
  return readString(j, "path", f.Path);
}

Status termCommandFromJson(const Json& j, TermCommand& c) {
  if (auto st = core::requireConfigObject(j, "core.TermCommand"); !st) return st;
  if (j.is_null()) return {};
  if (auto st = readString(j, "name", c.Name); !st) return st;
  if (auto st = readString(j, "cmd", c.Cmd); !st) return st;
  return readBool(j, "direct", c.Direct);
}

const core::ConfigRecord<core::NullableList<TermFavorite>> kTermFavorites{
    {"term_favorites", 400}, core::nullableListCodec<TermFavorite>(termFavoriteToJson, termFavoriteFromJson)};
const core::ConfigRecord<core::NullableList<TermCommand>> kTermCommands{
    {"term_commands", 500}, core::nullableListCodec<TermCommand>(termCommandToJson, termCommandFromJson)};

TermLists termPrefs(const core::Config& c) { return TermLists{kTermFavorites(c), kTermCommands(c)}; }

// Replacing through assign also makes the list be written as an array, even when empty.
Status setTermFavorites(core::Store& store, std::vector<TermFavorite> list) {
  return store.mutate([&](core::Config& c) -> Status {
    kTermFavorites(c).assign(std::move(list));
    return {};
  });
}

Status setTermCommands(core::Store& store, std::vector<TermCommand> list) {
  return store.mutate([&](core::Config& c) -> Status {
    kTermCommands(c).assign(std::move(list));
    return {};
  });
}

std::vector<TermCommand> builtinTermCommands(const BuiltinCommandOptions& opts) {
  std::string url = trimSpace(opts.scriptURL);
  // The digest is trimmed and lowercased, so 64 'A' is accepted and written as 64 'a'.
  std::string sum = toLower(trimSpace(opts.scriptSHA256));
  // No URL or a digest that is not 64 hex digits gives no built-in command at all.
  if (url.empty() || !isHex64(sum)) return {};
  // The script is downloaded to a temporary file and run only when it matches
  // the pinned digest; a mismatch runs nothing.
  std::string cmd = fmt::format(
      "f=$(mktemp) && {{ curl -fSL# -o \"$f\" {} && if printf '%s  %s\\n' {} \"$f\" | sha256sum -c --status; "
      "then bash \"$f\"; else echo 'SHA-256 mismatch: script not run' >&2; fi; rm -f \"$f\"; }}",
      shellSingleQuote(url), shellSingleQuote(sum));
  // Direct is set for the one built-in command.
  return {TermCommand{"配置信息", cmd, true}};
}

Status mergeBuiltinTermCommands(core::Store& store, const BuiltinCommandOptions& opts) {
  auto builtins = builtinTermCommands(opts);
  if (builtins.empty()) return {};
  auto missing = [&](const core::Config& c) {
    std::unordered_set<std::string> names;
    for (const auto& cmd : kTermCommands(c)) names.insert(cmd.Name);
    std::vector<TermCommand> out;
    // Inserting into the same set also drops a built-in whose name repeats an earlier one.
    for (const auto& b : builtins)
      if (names.insert(b.Name).second) out.push_back(b);
    return out;
  };
  // Checking a snapshot first avoids a save when nothing is missing, so config.json stays
  // byte-identical.
  if (missing(*store.snapshot()).empty()) return {};
  return store.mutate([&](core::Config& c) -> Status {
    // Missing names are computed again on the config being changed, which may differ from the
    // snapshot checked above.
    for (auto& b : missing(c)) kTermCommands(c).push_back(std::move(b));
    // The list is marked set, so it is saved as an array.
    kTermCommands(c).null = false;
    return {};
  });
}

}  // namespace vorna::terminal
