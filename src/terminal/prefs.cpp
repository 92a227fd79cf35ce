/*
 * Reads, serialises and replaces the terminal's favourite folders and quick commands in a
 * configuration through the kTermFavorites and kTermCommands accessors. Both body decoders share
 * one template that finds the named list in an object body and decodes each entry with the
 * function it is given.
 */
#include "terminal/prefs.h"

#include "terminal/api.h"
#include "terminal/shell_session.h"

namespace vorna::terminal {
namespace {

template <class T, class Decode>
Result<std::vector<T>> decodeListBody(std::string_view body, std::string_view member, Decode decode) {
  auto j = readJSONBody(body);
  if (!j) return fail(j.error());
  // A body with no JSON value fails here, unlike a literal null, which gives an empty list below.
  if (!*j) return fail(apiError(kErrBadRequest, kMsgBadRequest));
  const Json& obj = **j;
  std::vector<T> out;
  if (obj.is_null()) return out;
  if (!obj.is_object()) return fail(apiError(kErrBadRequest, kMsgBadRequest));
  const Json* list = findMember(obj, member);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return fail(apiError(kErrBadRequest, kMsgBadRequest));
  for (const auto& e : *list) {
    T item{};
    // A null entry becomes a value-initialised item. One entry that fails to decode fails the
    // whole body, so no partial list is returned.
    if (!e.is_null() && !decode(e, item)) return fail(apiError(kErrBadRequest, kMsgBadRequest));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

TermPrefs GetTermPrefs(const core::Config& cfg) { return TermPrefs{kTermFavorites(cfg), kTermCommands(cfg)}; }

Json termPrefsPayload(const core::Config& cfg) {
  Json favorites = Json::array(), commands = Json::array();
  for (const auto& f : kTermFavorites(cfg)) favorites.push_back(termFavoriteToJson(f));
  for (const auto& c : kTermCommands(cfg)) commands.push_back(termCommandToJson(c));
  Json out = Json::object();
  out["clearInput"] = terminalClearInputSequence();
  out["commands"] = std::move(commands);
  out["favorites"] = std::move(favorites);
  return out;
}

Result<std::vector<TermFavorite>> decodeTermFavoritesBody(std::string_view body) {
  return decodeListBody<TermFavorite>(body, "favorites", termFavoriteFromJson);
}

Result<std::vector<TermCommand>> decodeTermCommandsBody(std::string_view body) {
  return decodeListBody<TermCommand>(body, "commands", termCommandFromJson);
}

// assign replaces the whole stored list with the moved-in one.
void SetTermFavorites(core::Config& cfg, std::vector<TermFavorite> list) { kTermFavorites(cfg).assign(std::move(list)); }

void SetTermCommands(core::Config& cfg, std::vector<TermCommand> list) { kTermCommands(cfg).assign(std::move(list)); }

}  // namespace vorna::terminal
