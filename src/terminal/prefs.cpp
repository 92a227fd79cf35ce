#include "terminal/prefs.h"

#include "terminal/api.h"
#include "terminal/shell_session.h"

namespace vorna::terminal {
namespace {

template <class T, class Decode>
Result<std::vector<T>> decodeListBody(std::string_view body, std::string_view member, Decode decode) {
  auto j = readJSONBody(body);
  if (!j) return fail(j.error());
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
    if (!e.is_null() && !decode(e, item)) return fail(apiError(kErrBadRequest, kMsgBadRequest));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

TermPrefs GetTermPrefs(const core::Config& cfg) { return TermPrefs{cfg.TermFavorites, cfg.TermCommands}; }

Json termPrefsPayload(const core::Config& cfg) {
  Json favorites = Json::array(), commands = Json::array();
  for (const auto& f : cfg.TermFavorites) favorites.push_back(core::termFavoriteToJson(f));
  for (const auto& c : cfg.TermCommands) commands.push_back(core::termCommandToJson(c));
  Json out = Json::object();
  out["clearInput"] = terminalClearInputSequence();
  out["commands"] = std::move(commands);
  out["favorites"] = std::move(favorites);
  return out;
}

Result<std::vector<core::TermFavorite>> decodeTermFavoritesBody(std::string_view body) {
  return decodeListBody<core::TermFavorite>(body, "favorites", core::termFavoriteFromJson);
}

Result<std::vector<core::TermCommand>> decodeTermCommandsBody(std::string_view body) {
  return decodeListBody<core::TermCommand>(body, "commands", core::termCommandFromJson);
}

void SetTermFavorites(core::Config& cfg, std::vector<core::TermFavorite> list) { cfg.TermFavorites.assign(std::move(list)); }

void SetTermCommands(core::Config& cfg, std::vector<core::TermCommand> list) { cfg.TermCommands.assign(std::move(list)); }

}  // namespace vorna::terminal
