// The terminal's saved lists: favourite folders (`term_favorites`) and quick
// commands (`term_commands`) of the main configuration, read from a
// configuration snapshot and replaced through the store's one mutation
// function, plus the clear-input sequence the window sends before a command.
//
// A route for GET terminal/prefs answers termPrefsPayload(snapshot); one for
// POST terminal/favorites decodes the body with decodeTermFavoritesBody
// (400 "请求格式错误" on failure), then runs SetTermFavorites on the
// configuration inside the mutation and answers 500 "保存失败" when saving
// fails; terminal/commands likewise.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "terminal/records.h"

namespace vorna::terminal {

struct TermPrefs {
  std::vector<TermFavorite> favorites;
  std::vector<TermCommand> commands;
};

// Copies of both lists (empty when never set).
TermPrefs GetTermPrefs(const core::Config& cfg);

// {clearInput, commands, favorites}: the lists as arrays (never null) and
// clearInput the one character U+0015.
Json termPrefsPayload(const core::Config& cfg);

// The `favorites` (or `commands`) list of a request body: one JSON value, an
// object; other members ignored; a missing or null list is an empty one;
// entries decoded leniently (missing members empty or false). Anything else
// (an empty body, text that is not JSON, another type) fails with
// kErrBadRequest.
Result<std::vector<TermFavorite>> decodeTermFavoritesBody(std::string_view body);
Result<std::vector<TermCommand>> decodeTermCommandsBody(std::string_view body);

// Replace the lists as they came; the list counts as set (written as an
// array, not null) from then on.
void SetTermFavorites(core::Config& cfg, std::vector<TermFavorite> list);
void SetTermCommands(core::Config& cfg, std::vector<TermCommand> list);

}  // namespace vorna::terminal
