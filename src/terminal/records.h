// The records of the terminal kept in config.json: named working folders
// (favourites) and named commands, with the optional built-in command
// "配置信息". Reads take a snapshot; changes go through Store::mutate.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config.h"
#include "core/store.h"

namespace vorna::terminal {

struct TermFavorite {
  std::string Name;
  std::string Path;
  bool operator==(const TermFavorite&) const = default;
};

struct TermCommand {
  std::string Name;
  std::string Cmd;
  bool Direct = false;
  bool operator==(const TermCommand&) const = default;
};

Json termFavoriteToJson(const TermFavorite& f);
Json termCommandToJson(const TermCommand& c);
Status termFavoriteFromJson(const Json& j, TermFavorite& f);
Status termCommandFromJson(const Json& j, TermCommand& c);

// `term_favorites` and `term_commands`: null while never set.
extern const core::ConfigRecord<core::NullableList<TermFavorite>> kTermFavorites;
extern const core::ConfigRecord<core::NullableList<TermCommand>> kTermCommands;

// Both lists as stored (prefs.h has the reply's form).
struct TermLists {
  core::NullableList<TermFavorite> favorites;
  core::NullableList<TermCommand> commands;
};

TermLists termPrefs(const core::Config& c);
Status setTermFavorites(core::Store& store, std::vector<TermFavorite> list);
Status setTermCommands(core::Store& store, std::vector<TermCommand> list);

// Where the configuration-information script behind the built-in command is
// downloaded from, and the SHA-256 (hex) it must match. The command exists
// only when both are set; by default there is none.
struct BuiltinCommandOptions {
  std::string scriptURL;
  std::string scriptSHA256;
};

// The built-in commands for these options (empty unless the script address
// and a valid 64-digit SHA-256 pin are both set).
std::vector<TermCommand> builtinTermCommands(const BuiltinCommandOptions& opts);

// Appends every built-in command whose name no stored command has, and saves
// when any was added (a deleted built-in comes back at the next start).
Status mergeBuiltinTermCommands(core::Store& store, const BuiltinCommandOptions& opts);

}  // namespace vorna::terminal
