// The files of one fnOS application directory, read for the registry: the
// bounded reader every file goes through, the manifests (key=value lines),
// the UI config (JSON, trailing commas tolerated), its UI entries and their
// selection, the wizard's default port, the translations and the icon.
//
// Everything here is a pure function of its arguments and the files it
// reads; nothing fails a scan: what cannot be read contributes nothing.
// Paths are contained with realpath() and a lexical test, so a symbolic link
// never carries a read outside the application directory. Safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::fnos {

// Every file of an application is read up to this size.
inline constexpr size_t kFileLimit = 1 << 20;
// Translation files read per application.
inline constexpr size_t kMaxDictionaries = 32;

// Opens, fstat()s and reads at most `limit` bytes; a directory or a larger
// file fails ("configuration path is a directory", "configuration file is too
// large"); open and stat failures keep their errno.
Result<std::string> readFnosFile(const std::string& path, size_t limit = kFileLimit);

// Trimmed; a double-quoted value is unescaped (single quotes are dropped).
std::string cleanFnosScalar(std::string_view v);

using Manifest = std::map<std::string, std::string>;
Result<Manifest> readFnosManifest(const std::string& path);
Manifest parseFnosManifest(std::string_view text);

// Drops the commas that stand right before "}" or "]" outside strings.
std::string stripFnosJSONTrailingCommas(std::string_view text);
// The first JSON value of `text` as an object (a retry without trailing commas).
Result<Json> decodeFnosJSONObject(std::string_view text);
Result<Json> readFnosUIConfig(const std::string& path);

// Value readers over a decoded object; wrong types read as empty / 0 / false.
std::string jsonString(const Json& obj, std::string_view key);
std::string firstJSONString(const Json& obj, std::initializer_list<std::string_view> keys);
long long jsonInt(const Json& obj, std::string_view key);
long long jsonIntValue(const Json& v);
long long firstJSONInt(const Json& obj, std::initializer_list<std::string_view> keys);
bool jsonBool(const Json& obj, std::string_view key);
std::string jsonStringAtAnyPath(const Json& obj, std::initializer_list<std::string_view> paths);

struct ConfigEntry {
  std::string Key, Title, Icon, Type, Protocol, URL, GatewaySocket, GatewayPrefix;
  long long Port = 0;
  std::string PortTemplate;
  bool NoDisplay = false;
};

std::vector<ConfigEntry> fnosConfigEntries(const Json& config);
// The entry named by the launch name, else the first displayable, else the first.
std::optional<ConfigEntry> selectFnosConfigEntry(const std::vector<ConfigEntry>& entries,
                                                 std::string_view launchName);
// NAME of a value that is exactly "${NAME}", else "".
std::string fnosPlaceholderName(std::string_view v);

// The wizard's default port of field `name` (D/wizard/install), 0 when none.
int resolveFnosWizardPort(const std::string& dir, std::string_view name);

struct I18nDictionary {
  std::string language;
  std::map<std::string, std::string> values;
};
std::map<std::string, std::string> parseFnosI18n(std::string_view text);
std::vector<I18nDictionary> loadFnosI18n(const std::string& dir);
std::string canonicalFnosI18nKey(std::string_view s);
std::string normalizeFnosLanguage(std::string_view s);
// `locale`: the values of LC_ALL, LC_MESSAGES and LANG (empty when unset).
std::vector<std::string> fnosI18nLanguageCandidates(const std::vector<std::string>& locale);
std::optional<std::string> lookupFnosI18n(const std::vector<I18nDictionary>& dicts, std::string_view key,
                                          const std::vector<std::string>& locale);
std::string resolveFnosLocalizedText(std::string_view text, const std::vector<I18nDictionary>& dicts,
                                     const std::vector<std::string>& locale);
std::string resolveFnosAppName(const Manifest& m, const Json& config, const std::vector<I18nDictionary>& dicts,
                               const std::string& dirName, const std::optional<ConfigEntry>& entry,
                               const std::vector<std::string>& locale);

// The resolved path of the application's icon, when one lies within D or T.
std::optional<std::string> findFnosIcon(const std::string& dir, const std::string& target, const Json& config,
                                        std::string_view entryIcon);

// realpath(); errors keep their errno.
Result<std::string> resolveFnosPath(const std::string& path);
// Lexical containment of cleaned paths ("." inside, ".." outside).
bool pathWithin(std::string_view base, std::string_view target);
// "not found", "permission denied" or "application configuration error";
// "" for no error. Host paths never leave through it.
std::string fnosSafeError(const Error& e);

}  // namespace vorna::fnos
