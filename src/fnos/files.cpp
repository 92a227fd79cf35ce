/*
 * Reads and interprets the files of an installed application package: a key=value manifest, a JSON
 * UI config with its ".url" entries, the install wizard's port fields, INI-style i18n dictionaries
 * and icon images. Each file is read through readFnosFile, which caps its size. JSON is parsed
 * with a depth bound, and a failed parse is retried once with trailing commas removed. Localized
 * names come from substituting "${NAME}" placeholders with dictionary values, picked by locale
 * with fixed Chinese and English fallbacks. Dictionary files and icons are resolved through
 * realpath and accepted only inside the package folders.
 */
#include "fnos/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "proxy/addons/token_login.h"

namespace vorna::fnos {
namespace {

// Wizard and config files are small and flat; deeper input is refused.
constexpr size_t kJSONDepth = 64;

// Returns the value of one hex digit, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of a double-quoted literal with backslash escapes; nullopt when
// it is not one (an unescaped quote, a bad escape, a line break).
std::optional<std::string> unquoteDouble(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    // Reads the n hex digits that follow the escape letter at i and, on success, moves i to the
    // last of them. All n must exist and be hex; for example "\x41" gives 65.
    auto hexRun = [&](size_t n) -> std::optional<unsigned long> {
      if (i + n >= s.size()) return std::nullopt;
      unsigned long v = 0;
      for (size_t k = 1; k <= n; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned long>(h);
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        auto v = hexRun(2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        auto v = hexRun(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendRune(out, static_cast<char32_t>(*v));
        break;
      }
      default:
        // An octal escape takes exactly three digits, starting at the escape letter itself, so
        // "\101" gives 65 while "\400" is 256 and refused. i moves by two because the loop adds
        // the third step.
        if (e >= '0' && e <= '7') {
          if (i + 2 >= s.size()) return std::nullopt;
          int v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + (d - '0');
          }
          if (v > 255) return std::nullopt;
          out.push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        // Any other escape letter makes the whole literal invalid.
        return std::nullopt;
    }
  }
  return out;
}

// Bytes allowed in a placeholder name: ASCII letters, digits, '_', '.' and '-'.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Every "${NAME}" of `s` in order: (full text, NAME).
std::vector<std::pair<std::string, std::string>> placeholders(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '$' || s[i + 1] != '{') continue;
    size_t j = i + 2;
    while (j < s.size() && isNameByte(s[j])) ++j;
    // The name needs at least one byte and a closing brace, so "${}" and "${a b}" are skipped.
    // After a match the scan resumes past the brace.
    if (j > i + 2 && j < s.size() && s[j] == '}') {
      out.emplace_back(std::string(s.substr(i, j + 1 - i)), std::string(s.substr(i + 2, j - i - 2)));
      i = j;
    }
  }
  return out;
}

std::optional<int> findWizardPort(const Json& v, const std::string& name, int depth) {
  // Deeply nested input stops the recursion at the same 64 levels the parser allows.
  if (depth > static_cast<int>(kJSONDepth)) return std::nullopt;
  // Arrays are searched in order and the first match wins.
  if (v.is_array()) {
    for (const auto& e : v)
      if (auto p = findWizardPort(e, name, depth + 1)) return p;
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  // A matching "field", compared after trimming, counts only with an initValue from 1 to 65535,
  // which may be a numeric string. Otherwise the search goes on into "items".
  if (auto f = v.find("field"); f != v.end() && f->is_string() && trimSpace(f->get<std::string>()) == name) {
    long long port = 0;
    if (auto iv = v.find("initValue"); iv != v.end()) port = jsonIntValue(*iv);
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
  }
  if (auto items = v.find("items"); items != v.end()) return findWizardPort(*items, name, depth + 1);
  return std::nullopt;
}

// Returns the part before the first '-', so "zh-cn" gives "zh".
std::string languageBase(std::string_view lang) {
  auto p = lang.find('-');
  return std::string(p == std::string_view::npos ? lang : lang.substr(0, p));
}

}  // namespace

Result<std::string> readFnosFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = sysError("stat " + path);
    ::close(fd);
    return fail(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("configuration path is a directory");
  }
  // A file whose stat size is over the limit is refused before any read.
  if (st.st_size > static_cast<off_t>(limit)) {
    ::close(fd);
    return fail("configuration file is too large");
  }
  // A FIFO or a file that grows after the stat is cut at limit + 1.
  std::string out;
  out.resize(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      auto e = sysError("read " + path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Trims, then strips one pair of matching quotes. Inside double quotes the escapes are decoded:
// "a\tb" gives a, a tab and b. If decoding fails, the raw inner text is kept, so a"b in double
// quotes comes back as a"b. Single quotes are stripped without decoding.
std::string cleanFnosScalar(std::string_view v) {
  std::string s = trimSpace(v);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    if (auto u = unquoteDouble(std::string_view(s).substr(1, s.size() - 2))) return trimSpace(*u);
    return trimSpace(std::string_view(s).substr(1, s.size() - 2));
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return trimSpace(std::string_view(s).substr(1, s.size() - 2));
  return s;
}

// Lines that are blank, start with '#', lack '=' or have an empty key are skipped. The first '='
// splits key from value, and a later duplicate key overwrites an earlier one.
Manifest parseFnosManifest(std::string_view text) {
  Manifest m;
  for (const auto& raw : split(text, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimSpace(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    m[key] = cleanFnosScalar(std::string_view(line).substr(eq + 1));
  }
  return m;
}

Result<Manifest> readFnosManifest(const std::string& path) {
  auto text = readFnosFile(path);
  if (!text) return fail(text.error());
  return parseFnosManifest(*text);
}

// Tracks whether it is inside a string and copies escaped characters unchanged, so commas and
// brackets inside strings are kept. Outside strings, a comma is dropped when only spaces, tabs or
// line breaks stand between it and '}' or ']'. For example "[1, 2, ]" becomes "[1, 2 ]".
std::string stripFnosJSONTrailingCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == ',') {
      size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out.push_back(c);
  }
  return out;
}

// Decodes the text unchanged first, and a null root is returned at once. Any other failure is
// retried with trailing commas removed, but only if stripping changed the text; otherwise the
// first error stands.
Result<Json> decodeFnosJSONObject(std::string_view text) {
  auto decode = [](std::string_view t) -> Result<Json> {
    auto v = parseJSONBounded(t, kJSONDepth, true);
    if (!v) return v;
    if (v->is_null()) return fail("configuration root is not an object");
    if (!v->is_object()) return fail("json: cannot unmarshal " + jsonTypeName(*v) + " into a configuration object");
    return v;
  };
  auto first = decode(text);
  if (first || first.error().message() == "configuration root is not an object") return first;
  std::string stripped = stripFnosJSONTrailingCommas(text);
  if (stripped == text) return first;
  return decode(stripped);
}

Result<Json> readFnosUIConfig(const std::string& path) {
  auto text = readFnosFile(path);
  if (!text) return fail(text.error());
  return decodeFnosJSONObject(*text);
}

// Empty unless obj is an object holding a string at key; that string comes back trimmed.
std::string jsonString(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return trimSpace(it->get<std::string>());
}

// The first key with a non-empty trimmed string wins.
std::string firstJSONString(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto v = jsonString(obj, k); !v.empty()) return v;
  return {};
}

// 0 also stands for absent or unusable values, which firstJSONInt relies on to skip keys. Floats
// count only when whole and below 9e15 in magnitude. Strings allow an optional sign and at most 18
// digits, so strtoll cannot overflow: "8080" gives 8080, while "1e3" and "+" give 0.
long long jsonIntValue(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return 0;
  }
  if (v.is_string()) {
    std::string s = trimSpace(v.get<std::string>());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i >= s.size() || s.size() - i > 18) return 0;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return 0;
    return std::strtoll(s.c_str(), nullptr, 10);
  }
  return 0;
}

long long jsonInt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? 0 : jsonIntValue(*it);
}

long long firstJSONInt(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto v = jsonInt(obj, k); v != 0) return v;
  return 0;
}

// True for a JSON true, or for a string equal to "true" ignoring case and surrounding space;
// anything else is false.
bool jsonBool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && equalFold(trimSpace(it->get<std::string>()), "true");
}

// The first path that yields a non-empty string wins.
std::string jsonStringAtAnyPath(const Json& obj, std::initializer_list<std::string_view> paths) {
  for (auto p : paths)
    if (auto v = proxy::addons::jsonStringAtPath(obj, p); !v.empty()) return v;
  return {};
}

// Only a whole value of the form "${NAME}" counts, and the name must be non-empty name bytes.
// "${port}" gives "port", while "x${port}" gives "".
std::string fnosPlaceholderName(std::string_view v) {
  std::string s = trimSpace(v);
  if (s.size() < 4 || s[0] != '$' || s[1] != '{' || s.back() != '}') return {};
  std::string_view name = std::string_view(s).substr(2, s.size() - 3);
  if (name.empty() || !std::all_of(name.begin(), name.end(), isNameByte)) return {};
  return trimSpace(name);
}

// Reads the ".url" object. Its keys are sorted, so entry order, and with it the first-match
// choices of selectFnosConfigEntry, resolveFnosAppName and findFnosIcon, is alphabetical.
// Non-object values are skipped.
std::vector<ConfigEntry> fnosConfigEntries(const Json& config) {
  std::vector<ConfigEntry> out;
  if (!config.is_object()) return out;
  auto urls = config.find(".url");
  if (urls == config.end() || !urls->is_object()) return out;
  std::vector<std::string> keys;
  for (auto it = urls->begin(); it != urls->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    const Json& v = (*urls)[k];
    if (!v.is_object()) continue;
    ConfigEntry e;
    e.Key = k;
    e.Title = jsonString(v, "title");
    e.Icon = jsonString(v, "icon");
    e.Type = jsonString(v, "type");
    e.Protocol = jsonString(v, "protocol");
    e.URL = jsonString(v, "url");
    e.GatewaySocket = jsonString(v, "gatewaySocket");
    e.GatewayPrefix = jsonString(v, "gatewayPrefix");
    // A numeric port string fills Port. A "${NAME}" port string leaves Port at 0 and stores the
    // name as PortTemplate.
    e.Port = jsonInt(v, "port");
    if (auto p = v.find("port"); p != v.end() && p->is_string()) e.PortTemplate = fnosPlaceholderName(p->get<std::string>());
    e.NoDisplay = jsonBool(v, "noDisplay");
    out.push_back(std::move(e));
  }
  return out;
}

// Picks, in order: the entry whose key equals the trimmed launch name, then the first entry not
// marked noDisplay, then the first entry.
std::optional<ConfigEntry> selectFnosConfigEntry(const std::vector<ConfigEntry>& entries, std::string_view launchName) {
  if (entries.empty()) return std::nullopt;
  std::string launch = trimSpace(launchName);
  if (!launch.empty()) {
    for (const auto& e : entries)
      if (e.Key == launch) return e;
  }
  for (const auto& e : entries)
    if (!e.NoDisplay) return e;
  return entries.front();
}

int resolveFnosWizardPort(const std::string& dir, std::string_view name) {
  std::string n = trimSpace(name);
  // A name containing a slash, a backslash or NUL is refused. Every failure below, from a missing
  // file to bad JSON, gives port 0.
  if (n.empty() || n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return 0;
  auto text = readFnosFile(joinPath(joinPath(dir, "wizard"), "install"));
  if (!text) return 0;
  auto v = parseJSONBounded(*text, kJSONDepth, true);
  if (!v) return 0;
  return findWizardPort(*v, n, 0).value_or(0);
}

// Lower-cases and keeps only a-z, 0-9 and '.', so " App_Name " gives "appname".
std::string canonicalFnosI18nKey(std::string_view s) {
  std::string out;
  for (char c : toLower(trimSpace(s)))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') out.push_back(c);
  return out;
}

std::map<std::string, std::string> parseFnosI18n(std::string_view text) {
  std::map<std::string, std::string> out;
  // CRLF and lone "\r" endings both become "\n" before splitting.
  std::string t = replaceAll(replaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::string section;
  for (const auto& raw : split(t, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A "[section]" line sets the prefix. Key lines before the first section, lines without '=',
    // and empty keys or values are skipped. Keys are stored as canonical "section.key", so "[App]"
    // with "Name=x" stores "app.name".
    if (line.front() == '[' && line.back() == ']') {
      section = trimSpace(std::string_view(line).substr(1, line.size() - 2));
      continue;
    }
    if (section.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimSpace(std::string_view(line).substr(0, eq));
    std::string value = cleanFnosScalar(std::string_view(line).substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    std::string s = canonicalFnosI18nKey(section), k = canonicalFnosI18nKey(key);
    // When either part canonicalizes to nothing, the value lands under the empty key. Later
    // duplicates overwrite earlier ones.
    out[(s.empty() || k.empty()) ? std::string() : s + "." + k] = value;
  }
  return out;
}

std::vector<I18nDictionary> loadFnosI18n(const std::string& dir) {
  std::vector<I18nDictionary> out;
  auto resolvedDir = resolveFnosPath(joinPath(dir, "i18n"));
  // The i18n folder is resolved through symlinks and must still lie within dir; otherwise no
  // dictionaries are loaded.
  if (!resolvedDir || !pathWithin(dir, *resolvedDir) || !isDir(*resolvedDir)) return out;
  DIR* d = ::opendir(resolvedDir->c_str());
  if (!d) return out;
  std::vector<std::string> names;
  // A directory of thousands of names is read only as far as needed below.
  while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Sorting the names makes the kMaxDictionaries cap keep the same files on every run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (out.size() >= kMaxDictionaries) break;
    std::string trimmed = trimSpace(name);
    // Dot-names, "." and ".." included, are skipped. Each file must also resolve inside dir and
    // not be a directory, and unreadable or empty dictionaries are dropped.
    if (trimmed.empty() || trimmed[0] == '.') continue;
    auto file = resolveFnosPath(joinPath(*resolvedDir, name));
    if (!file || !pathWithin(dir, *file) || isDir(*file)) continue;
    auto text = readFnosFile(*file);
    if (!text) continue;
    auto values = parseFnosI18n(*text);
    if (values.empty()) continue;
    out.push_back({trimmed, std::move(values)});
  }
  // The trimmed file name serves as the dictionary's language. The stable sort keeps name order
  // among equal languages.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.language < b.language; });
  return out;
}

// Lower-cases, cuts at the first '.' or '@' and turns '_' into '-'. So "zh_CN.UTF-8" gives "zh-cn"
// and "en_US@euro" gives "en-us".
std::string normalizeFnosLanguage(std::string_view s) {
  std::string v = trimSpace(toLower(s));
  auto cut = v.find_first_of(".@");
  if (cut != std::string::npos) v.resize(cut);
  std::replace(v.begin(), v.end(), '_', '-');
  return trimSpace(v);
}

std::vector<std::string> fnosI18nLanguageCandidates(const std::vector<std::string>& locale) {
  std::vector<std::string> raw = locale;
  // The caller's locales come first, then the fixed Chinese and English fallbacks. Normalized
  // duplicates and the C and POSIX locales are dropped.
  for (const char* l : {"zh-CN", "zh-Hans", "zh-TW", "zh-Hant", "zh", "en-US", "en"}) raw.emplace_back(l);
  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string n = normalizeFnosLanguage(r);
    if (n.empty() || n == "c" || n == "posix") continue;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::optional<std::string> lookupFnosI18n(const std::vector<I18nDictionary>& dicts, std::string_view key,
                                          const std::vector<std::string>& locale) {
  std::string k = canonicalFnosI18nKey(key);
  if (k.empty()) return std::nullopt;
  auto valueIn = [&](const I18nDictionary& d) -> std::optional<std::string> {
    auto it = d.values.find(k);
    if (it == d.values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  // For each candidate, an exact language match is tried before any dictionary sharing its base.
  // With locale "de_DE", "de-de" is tried first, then "de" or "de-at", then the fallbacks. Empty
  // values never count.
  for (const auto& cand : fnosI18nLanguageCandidates(locale)) {
    for (const auto& d : dicts)
      if (normalizeFnosLanguage(d.language) == cand)
        if (auto v = valueIn(d)) return v;
    for (const auto& d : dicts)
      if (languageBase(normalizeFnosLanguage(d.language)) == languageBase(cand))
        if (auto v = valueIn(d)) return v;
  }
  // With no language match, any dictionary holding the key serves, in sorted language order.
  for (const auto& d : dicts)
    if (auto v = valueIn(d)) return v;
  return std::nullopt;
}

std::string resolveFnosLocalizedText(std::string_view text, const std::vector<I18nDictionary>& dicts,
                                     const std::vector<std::string>& locale) {
  std::string s = cleanFnosScalar(text);
  if (s.empty()) return {};
  // Up to four rounds, so placeholders inside looked-up values are replaced too. The result is
  // empty on any unknown name, on a stray "${" that is not a well-formed placeholder, or on
  // placeholders still left after the last round.
  for (int pass = 0; pass < 4; ++pass) {
    auto found = placeholders(s);
    if (found.empty()) return contains(s, "${") ? std::string() : s;
    for (const auto& [full, name] : found) {
      auto v = lookupFnosI18n(dicts, name, locale);
      if (!v) return {};
      // Replaces the first remaining occurrence. A name used twice appears twice in found, so both
      // occurrences are replaced.
      if (auto at = s.find(full); at != std::string::npos) s.replace(at, full.size(), *v);
    }
  }
  return placeholders(s).empty() && !contains(s, "${") ? s : std::string();
}

std::string resolveFnosAppName(const Manifest& m, const Json& config, const std::vector<I18nDictionary>& dicts,
                               const std::string& dirName, const std::optional<ConfigEntry>& entry,
                               const std::vector<std::string>& locale) {
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  // Tried in order: manifest display_name, displayName, the chosen entry's title, then the first
  // non-empty title in key order. The first that resolves to non-empty text wins; otherwise the
  // folder name is used.
  std::vector<std::string> candidates = {get("display_name"), get("displayName"), entry ? entry->Title : ""};
  std::string firstTitle;
  for (const auto& e : fnosConfigEntries(config))
    if (!e.Title.empty()) {
      firstTitle = e.Title;
      break;
    }
  candidates.push_back(firstTitle);
  for (const auto& c : candidates)
    if (auto v = resolveFnosLocalizedText(c, dicts, locale); !v.empty()) return v;
  return dirName;
}

std::optional<std::string> findFnosIcon(const std::string& dir, const std::string& target, const Json& config,
                                        std::string_view entryIcon) {
  std::vector<std::string> candidates = {
      joinPath(dir, "ICON.PNG"),       joinPath(dir, "icon.png"), joinPath(dir, "ICON_256.PNG"),
      joinPath(target, "ICON.PNG"),    joinPath(target, "icon.png"),
      joinPath(target, "ui/images/icon_256.png"), joinPath(target, "ui/images/icon_64.png"),
  };
  std::string tmpl = trimSpace(entryIcon);
  if (tmpl.empty()) {
    // Entries in key order; the first non-blank icon serves.
    for (const auto& e : fnosConfigEntries(config))
      if (!e.Icon.empty()) {
        tmpl = e.Icon;
        break;
      }
  }
  if (!tmpl.empty()) {
    // "{0}" in the icon template is replaced by 256, 128 and 64 in turn. Relative results are
    // taken under target/ui, so "images/icon_{0}.png" first gives target/ui/images/icon_256.png.
    for (const char* size : {"256", "128", "64"}) {
      std::string p = replaceAll(tmpl, "{0}", size);
      candidates.push_back(!p.empty() && p[0] == '/' ? p : joinPath(joinPath(target, "ui"), p));
    }
  }
  auto resolvedTarget = resolveFnosPath(target);
  for (const auto& c : candidates) {
    auto r = resolveFnosPath(cleanPath(c));
    if (!r) continue;
    // A candidate counts only if its resolved path lies within dir or within the resolved target
    // and is not a directory. Missing files fail realpath and are skipped.
    bool inside = pathWithin(dir, *r) || (resolvedTarget && pathWithin(*resolvedTarget, *r));
    if (inside && !isDir(*r)) return *r;
  }
  return std::nullopt;
}

Result<std::string> resolveFnosPath(const std::string& path) {
  // An empty path fails with ENOENT, so fnosSafeError reports it as not found.
  if (path.empty()) return fail(Error("lstat : no such file or directory", {}, ENOENT));
  char buf[PATH_MAX];
  // realpath follows every symlink and fails for paths that do not exist.
  if (!::realpath(path.c_str(), buf)) return fail(sysError("realpath " + path));
  return std::string(buf);
}

// Purely lexical after cleanPath, so symlinks must be resolved beforehand. Both paths must be
// absolute or both relative, and "/" contains every absolute path. The '/' boundary check keeps
// "/a/bc" out of "/a/b".
bool pathWithin(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  if (b.empty() || t.empty() || (b[0] == '/') != (t[0] == '/')) return false;
  if (b == t) return true;
  if (b == "/") return true;
  return t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/';
}

// Reduces an error to one of three fixed texts. The result never includes the error's own message
// or path.
std::string fnosSafeError(const Error& e) {
  if (e.sysErrno() == ENOENT) return "not found";
  if (e.sysErrno() == EACCES || e.sysErrno() == EPERM) return "permission denied";
  return "application configuration error";
}

}  // namespace vorna::fnos
