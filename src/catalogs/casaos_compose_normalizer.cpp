#include "catalogs/casaos_compose_normalizer.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/yaml_writer.h"
#include "vra/compose_rules.h"

namespace vorna::catalogs::casaos {
// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace compose_normalizer {
namespace {

// The environment of a VRA application: left as written.
const std::set<std::string, std::less<>>& allowedComposeVariables() {
  static const std::set<std::string, std::less<>> names = {
      "VORNA_APP_ID",  "VORNA_APP_VERSION", "VORNA_APP_ROOT", "VORNA_DATA_DIR", "VORNA_VAR_DIR",
      "VORNA_RUN_DIR", "VORNA_LOG_DIR",     "VORNA_SOCKET",   "VORNA_PORT",     "VORNA_BASE_PATH"};
  return names;
}

// CasaOS variables with a fixed value here.
const std::map<std::string, std::string, std::less<>>& composeVariableDefaults() {
  static const std::map<std::string, std::string, std::less<>> values = {
      {"PUID", "1000"}, {"PGID", "1000"}, {"TZ", "Etc/UTC"}, {"AppID", "${VORNA_APP_ID}"}};
  return values;
}

constexpr std::string_view kAppDataPaths[] = {"/DATA/AppData/${AppID}", "/DATA/AppData/$AppID",
                                              "/DATA/AppData/${APP_ID}", "/DATA/AppData/$APP_ID"};
constexpr std::string_view kDataDir = "${VORNA_DATA_DIR}";

// Service keys that reach Docker: the ones the rules below check or rewrite,
// and settings that give a container nothing of the host.
const std::set<std::string, std::less<>>& allowedServiceKeys() {
  static const std::set<std::string, std::less<>> keys = {
      // checked or rewritten
      "image", "privileged", "network_mode", "pid", "ipc", "userns_mode", "security_opt", "volumes", "restart",
      "ports", "expose", "deploy",
      // kept
      "command", "entrypoint", "environment", "labels", "depends_on", "healthcheck", "working_dir", "user",
      "hostname", "domainname", "stdin_open", "tty", "logging", "stop_signal", "stop_grace_period", "init",
      "shm_size", "tmpfs", "ulimits", "mem_limit", "mem_reservation", "memswap_limit", "mem_swappiness", "cpus",
      "cpu_shares", "cpu_count", "cpu_percent", "cpu_period", "cpu_quota", "cpuset", "pids_limit", "networks", "dns",
      "dns_search", "dns_opt", "extra_hosts", "platform", "pull_policy", "read_only", "links", "mac_address",
      "cap_drop", "scale", "profiles"};
  return keys;
}

// Keys of the top-level volumes and networks that reach Docker.
const std::set<std::string, std::less<>>& allowedVolumeKeys() {
  static const std::set<std::string, std::less<>> keys = {"labels"};
  return keys;
}
const std::set<std::string, std::less<>>& allowedNetworkKeys() {
  static const std::set<std::string, std::less<>> keys = {"labels", "internal", "attachable", "enable_ipv6"};
  return keys;
}

// --- node operations (all accept a missing node) ---

YAMLNode* mappingValue(YAMLNode* n, std::string_view key) {
  if (!n || n->kind != YAMLKind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < n->children.size(); i += 2)
    if (n->children[i]->kind == YAMLKind::kScalar && n->children[i]->value == key) return n->children[i + 1].get();
  return nullptr;
}

bool hasMappingKey(YAMLNode* n, std::string_view key) { return mappingValue(n, key) != nullptr; }

using KeySet = std::set<std::string, std::less<>>;

// Drops the keys of the mapping outside `allowed` (and not "x-") whose
// value is empty; the first such key that is set is returned, "" when none.
std::string dropUnlistedKeys(YAMLNode* map, const KeySet& allowed);

std::string scalarValue(const YAMLNode* n) {
  if (!n || n->kind != YAMLKind::kScalar) return {};
  return trimSpace(n->value);
}

void deleteMappingValue(YAMLNode* n, std::string_view key) {
  if (!n || n->kind != YAMLKind::kMapping) return;
  auto& c = n->children;
  for (size_t i = 0; i + 1 < c.size();) {
    if (c[i]->kind == YAMLKind::kScalar && c[i]->value == key) {
      c.erase(c.begin() + long(i), c.begin() + long(i) + 2);
    } else {
      i += 2;
    }
  }
}

void setMappingValue(YAMLNode* n, std::string_view key, std::unique_ptr<YAMLNode> value) {
  if (!n || n->kind != YAMLKind::kMapping) return;
  for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
    if (n->children[i]->kind == YAMLKind::kScalar && n->children[i]->value == key) {
      n->children[i + 1] = std::move(value);
      return;
    }
  }
  n->children.push_back(yamlString(std::string(key)));
  n->children.push_back(std::move(value));
}

void setScalarMappingValue(YAMLNode* n, std::string_view key, std::string text) {
  setMappingValue(n, key, yamlString(std::move(text)));
}

bool isNullScalar(const YAMLNode& n) { return n.kind == YAMLKind::kScalar && resolvedYAMLTag(n) == kYAMLNullTag; }

bool nodeNonEmpty(const YAMLNode* n) {
  if (!n) return false;
  if (n->kind == YAMLKind::kSequence || n->kind == YAMLKind::kMapping) return !n->children.empty();
  if (n->kind != YAMLKind::kScalar) return false;
  return !trimSpace(n->value).empty() && !isNullScalar(*n) && n->value != "false";
}

std::string dropUnlistedKeys(YAMLNode* map, const KeySet& allowed) {
  auto& c = map->children;
  for (size_t i = 0; i + 1 < c.size();) {
    const YAMLNode& k = *c[i];
    if (k.kind == YAMLKind::kScalar && (allowed.count(k.value) || hasPrefix(k.value, "x-"))) {
      i += 2;
      continue;
    }
    if (nodeNonEmpty(c[i + 1].get())) return k.value;
    c.erase(c.begin() + long(i), c.begin() + long(i) + 2);
  }
  return {};
}

// --- variables ---

struct VariableExpression {
  std::string name;
  std::string fallback;
  bool hasFallback = false;
};

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

Result<VariableExpression> parseVariableExpression(std::string_view expr) {
  VariableExpression out;
  for (size_t i = 0; i < expr.size(); i++) {
    char c = expr[i];
    if (isNameStart(c) || (i > 0 && isNameChar(c))) continue;
    size_t op = 0;
    if (expr.substr(i, 2) == ":-") op = 2;
    else if (c == '-') op = 1;
    if (!op) return fail(fmt::format("unsupported Compose variable expression {}", expr));
    if (i == 0) return fail("Compose variable name is empty");
    out.name = std::string(expr.substr(0, i));
    out.fallback = std::string(expr.substr(i + op));
    out.hasFallback = true;
    return out;
  }
  if (expr.empty()) return fail("Compose variable name is empty");
  out.name = std::string(expr);
  return out;
}

Result<std::string> sanitizeVariableString(std::string_view text, const std::string& path) {
  const auto& defaults = composeVariableDefaults();
  const auto& allowed = allowedComposeVariables();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    if (text.substr(i, 2) == "$$") {
      out += "$$";
      i += 2;
      continue;
    }
    if (text.substr(i, 2) == "${") {
      size_t end = text.find('}', i + 2);
      if (end == std::string_view::npos) return fail(fmt::format("{} contains an unterminated Compose variable", path));
      auto ex = parseVariableExpression(text.substr(i + 2, end - i - 2));
      if (!ex) return fail(ex.error().wrap(path));
      if (auto d = defaults.find(ex->name); d != defaults.end()) {
        out += d->second;
      } else if (allowed.count(ex->name)) {
        out += text.substr(i, end + 1 - i);
      } else if (!ex->hasFallback) {
        return fail(fmt::format("{} uses unknown Compose variable {}", path, ex->name));
      } else if (contains(ex->fallback, "$")) {
        return fail(fmt::format("{} uses a nested fallback for {}", path, ex->name));
      } else {
        out += ex->fallback;
      }
      i = end + 1;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && isNameChar(text[j])) j++;
    if (j == i + 1) {
      out += text[i++];
      continue;
    }
    std::string name(text.substr(i + 1, j - i - 1));
    if (auto d = defaults.find(name); d != defaults.end()) {
      out += d->second;
    } else if (allowed.count(name)) {
      out += "$" + name;
    } else {
      return fail(fmt::format("{} uses unknown Compose variable ${}", path, name));
    }
    i = j;
  }
  return out;
}

Status sanitizeComposeVariables(YAMLNode* n, const std::string& path) {
  if (!n) return {};
  if (n->kind == YAMLKind::kScalar) {
    if (isNullScalar(*n)) return {};
    auto s = sanitizeVariableString(n->value, path);
    if (!s) return fail(s.error());
    n->value = std::move(*s);
    return {};
  }
  if (n->kind == YAMLKind::kMapping) {
    // Two keys that read alike once substituted would let a check read one
    // setting and Docker another.
    std::set<std::string> keys;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      if (auto st = sanitizeComposeVariables(n->children[i].get(), path); !st) return st;
      if (n->children[i]->kind == YAMLKind::kScalar && !keys.insert(n->children[i]->value).second)
        return fail(fmt::format("{} repeats the key {}", path, quote(n->children[i]->value)));
      std::string child = path + "." + n->children[i]->value;
      if (auto st = sanitizeComposeVariables(n->children[i + 1].get(), child); !st) return st;
    }
    return {};
  }
  for (size_t i = 0; i < n->children.size(); i++)
    if (auto st = sanitizeComposeVariables(n->children[i].get(), fmt::format("{}[{}]", path, i)); !st) return st;
  return {};
}

// A fallback in a volume source would decide a host path from the
// environment Compose runs in; refused before anything is substituted.
Status refuseSourceFallbacks(std::string_view text, const std::string& path) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text.substr(i, 2) == "$$") {
      i++;
      continue;
    }
    if (text.substr(i, 2) != "${") continue;
    size_t end = text.find('}', i + 2);
    if (end == std::string_view::npos) return {};  // the substitution reports it
    auto ex = parseVariableExpression(text.substr(i + 2, end - i - 2));
    if (ex && ex->hasFallback)
      return fail(fmt::format("{} uses a fallback for {} in a volume source", path, ex->name));
    i = end;
  }
  return {};
}

// --- volumes ---

std::string rewriteAppDataPath(std::string text) {
  for (std::string_view p : kAppDataPaths) text = replaceAll(text, p, kDataDir);
  return text;
}

bool dockerSocketTarget(std::string_view text) {
  std::string t = trimSpace(text);
  return t == "docker.sock" || hasSuffix(t, "/docker.sock");
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A source Docker may take: nothing (an anonymous volume), a named volume,
// or the application's data folder and a path below it that never climbs.
bool safeVolumeSource(std::string_view source) {
  std::string s = trimSpace(source);
  if (s.empty() || s == kDataDir) return true;
  if (hasPrefix(s, std::string(kDataDir) + "/")) {
    for (const auto& part : split(std::string_view(s).substr(kDataDir.size() + 1), "/"))
      if (part == "..") return false;
    return true;
  }
  if (!asciiLetter(s[0]) && !(s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isNameChar(c) || c == '.' || c == '-'; });
}

struct VolumeParts {
  std::string source, target;
};

VolumeParts shortVolumeParts(std::string_view text) {
  auto parts = split(text, ":");
  VolumeParts v;
  if (parts.size() < 2) return v;
  v.source = parts[0];
  v.target = parts[1];
  if (parts[0].size() == 1 && asciiLetter(parts[0][0]) && !parts[1].empty() && (parts[1][0] == '\\' || parts[1][0] == '/')) {
    v.source = parts[0] + ":" + parts[1];
    v.target = parts.size() > 2 ? parts[2] : "";
  }
  return v;
}

// Before substitution: CasaOS data paths become ${VORNA_DATA_DIR}, and
// fallbacks are refused.
Status prepareVolumes(const std::string& service, YAMLNode* volumes) {
  if (!volumes || volumes->kind != YAMLKind::kSequence) return {};
  for (size_t i = 0; i < volumes->children.size(); i++) {
    YAMLNode& item = *volumes->children[i];
    std::string path = fmt::format("compose.services.{}.volumes[{}]", service, i);
    if (item.kind == YAMLKind::kMapping) {
      YAMLNode* src = mappingValue(&item, "source");
      if (!src || src->kind != YAMLKind::kScalar) continue;
      if (auto st = refuseSourceFallbacks(src->value, path + ".source"); !st) return st;
      std::string source = scalarValue(src);
      if (!source.empty()) setScalarMappingValue(&item, "source", rewriteAppDataPath(source));
    } else if (item.kind == YAMLKind::kScalar && !isNullScalar(item)) {
      if (auto st = refuseSourceFallbacks(item.value, path); !st) return st;
      if (!shortVolumeParts(item.value).source.empty()) item.value = rewriteAppDataPath(item.value);
    }
  }
  return {};
}

Status checkVolumes(const std::string& service, YAMLNode* volumes) {
  if (!volumes) return {};
  if (volumes->kind != YAMLKind::kSequence) return fail(fmt::format("CasaOS service {} volumes must be a list", service));
  for (const auto& item : volumes->children) {
    VolumeParts v;
    if (item->kind == YAMLKind::kMapping) {
      v.source = scalarValue(mappingValue(item.get(), "source"));
      v.target = scalarValue(mappingValue(item.get(), "target"));
    } else if (item->kind == YAMLKind::kScalar && !isNullScalar(*item)) {
      v = shortVolumeParts(item->value);
    } else {
      return fail(fmt::format("CasaOS service {} contains an invalid volume", service));
    }
    if (dockerSocketTarget(v.target) || dockerSocketTarget(v.source))
      return fail(fmt::format("CasaOS service {} mounts the Docker Socket", service));
    if (!safeVolumeSource(v.source))
      return fail(fmt::format("CasaOS service {} uses unsafe host bind mount {}", service, trimSpace(v.source)));
  }
  return {};
}

// --- ports ---

Result<int> parseContainerPort(std::string_view text) {
  std::string t = trimSpace(text.substr(0, text.find('/')));
  if (t.empty()) return fail("container port is empty");
  if (t.find_first_of("\r\n-") != std::string::npos) return fail(fmt::format("invalid container port {}", quote(t)));
  size_t colon = t.rfind(':');
  std::string last = trim(colon == std::string::npos ? t : t.substr(colon + 1), "[]");
  int port = 0;
  if (last.empty() || last.size() > 5 || !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(fmt::format("invalid container port {}", quote(t)));
  port = std::stoi(last);
  if (port < 1 || port > 65535) return fail(fmt::format("invalid container port {}", quote(t)));
  return port;
}

Result<int> composeContainerPort(YAMLNode* service) {
  std::set<int> ports;
  for (std::string_view key : {"expose", "ports"}) {
    YAMLNode* v = mappingValue(service, key);
    if (!v || isNullScalar(*v)) continue;
    std::vector<const YAMLNode*> items;
    if (v->kind == YAMLKind::kScalar) {
      items.push_back(v);
    } else if (v->kind == YAMLKind::kSequence) {
      for (const auto& c : v->children) items.push_back(c.get());
    } else {
      return fail(fmt::format("CasaOS main service {} must be a list or scalar", key));
    }
    for (const YAMLNode* item : items) {
      std::string text;
      if (item->kind == YAMLKind::kMapping) text = scalarValue(mappingValue(const_cast<YAMLNode*>(item), "target"));
      else if (item->kind == YAMLKind::kScalar) text = item->value;
      if (trimSpace(text).empty()) continue;
      auto port = parseContainerPort(text);
      if (!port) return fail(port.error());
      ports.insert(*port);
    }
  }
  if (ports.size() != 1) return fail("CasaOS main service must expose exactly one HTTP container port");
  return *ports.begin();
}

std::unique_ptr<YAMLNode> primaryPortNode(int port) {
  auto entry = std::make_unique<YAMLNode>();
  entry->kind = YAMLKind::kMapping;
  for (auto [k, v] : {std::pair<std::string, std::string>{"target", std::to_string(port)},
                      {"published", "${VORNA_PORT}"},
                      {"protocol", "tcp"}}) {
    entry->children.push_back(yamlString(k));
    entry->children.push_back(yamlString(v));
  }
  auto list = std::make_unique<YAMLNode>();
  list->kind = YAMLKind::kSequence;
  list->children.push_back(std::move(entry));
  return list;
}

// --- services ---

bool noNewPrivileges(std::string_view opt) {
  return opt == "no-new-privileges" || opt == "no-new-privileges:true" || opt == "no-new-privileges=true";
}

Status validateSecurityOptions(const std::string& service, const YAMLNode* n) {
  if (!n) return {};
  if (n->kind != YAMLKind::kSequence) return fail(fmt::format("CasaOS service {} security_opt must be a list", service));
  for (const auto& item : n->children) {
    std::string text = item->kind == YAMLKind::kScalar ? toLower(trimSpace(item->value)) : std::string();
    // Only the option that takes privileges away is accepted.
    if (!noNewPrivileges(text)) return fail(fmt::format("CasaOS service {} uses unsafe security_opt {}", service, text));
  }
  return {};
}

// Settings that hand the container host devices, kernel settings, groups,
// another runtime or host namespaces; an empty one is dropped.
constexpr std::string_view kRefusedServiceKeys[] = {"cap_add",     "devices", "volumes_from",  "extends",
                                                    "device_cgroup_rules", "cgroup", "uts", "sysctls",
                                                    "runtime",     "cgroup_parent", "group_add", "env_file",
                                                    "container_name", "port_map"};

Status normalizeService(const std::string& name, YAMLNode* svc, bool main, int port) {
  if (hasMappingKey(svc, "build"))
    return fail(fmt::format("CasaOS service {} uses build; only published images are supported", name));
  if (scalarValue(mappingValue(svc, "image")).empty()) return fail(fmt::format("CasaOS service {} must use an image", name));
  YAMLNode* privileged = mappingValue(svc, "privileged");
  if (privileged && privileged->kind == YAMLKind::kScalar && vra::booleanText(privileged->value))
    return fail(fmt::format("CasaOS service {} requests privileged mode", name));
  for (std::string_view key : {"cap_add", "devices", "volumes_from", "extends"})
    if (nodeNonEmpty(mappingValue(svc, key))) return fail(fmt::format("CasaOS service {} uses unsupported field {}", name, key));
  if (YAMLNode* nm = mappingValue(svc, "network_mode")) {
    std::string mode = toLower(scalarValue(nm));
    if (!mode.empty() && mode != "bridge")
      return fail(fmt::format("CasaOS service {} uses unsupported network_mode {}", name, quote(mode)));
    if (mode.empty() && nodeNonEmpty(nm)) return fail(fmt::format("CasaOS service {} uses unsupported field network_mode", name));
    deleteMappingValue(svc, "network_mode");
  }
  for (std::string_view key : {"pid", "ipc", "userns_mode"}) {
    YAMLNode* v = mappingValue(svc, key);
    std::string text = toLower(scalarValue(v));
    if (!text.empty()) return fail(fmt::format("CasaOS service {} uses unsupported {} {}", name, key, quote(text)));
    if (nodeNonEmpty(v)) return fail(fmt::format("CasaOS service {} uses unsupported field {}", name, key));
    deleteMappingValue(svc, key);
  }
  if (nodeNonEmpty(mappingValue(svc, "env_file"))) return fail(fmt::format("CasaOS service {} uses env_file", name));
  if (auto st = validateSecurityOptions(name, mappingValue(svc, "security_opt")); !st) return st;
  if (auto st = checkVolumes(name, mappingValue(svc, "volumes")); !st) return st;
  YAMLNode* gpus = mappingValue(mappingValue(mappingValue(mappingValue(svc, "deploy"), "resources"), "reservations"), "devices");
  if (nodeNonEmpty(gpus))
    return fail(fmt::format("CasaOS service {} uses unsupported field deploy.resources.reservations.devices", name));
  for (std::string_view key : kRefusedServiceKeys) {
    if (nodeNonEmpty(mappingValue(svc, key)) && key != "container_name" && key != "port_map")
      return fail(fmt::format("CasaOS service {} uses unsupported field {}", name, key));
    deleteMappingValue(svc, key);
  }
  if (std::string key = dropUnlistedKeys(svc, allowedServiceKeys()); !key.empty())
    return fail(fmt::format("CasaOS service {} uses unsupported field {}", name, key));
  setScalarMappingValue(svc, "restart", "no");
  if (main) setMappingValue(svc, "ports", primaryPortNode(port));
  else deleteMappingValue(svc, "ports");
  return {};
}

// Top-level volumes and networks: no driver of their own, no outside
// volume or network, nothing a container could reach the host through.
Status checkTopLevelSection(YAMLNode* top, std::string_view section, std::string_view label,
                            const KeySet& allowed) {
  YAMLNode* m = mappingValue(top, section);
  if (!m || isNullScalar(*m)) return {};
  if (m->kind != YAMLKind::kMapping) {
    if (!nodeNonEmpty(m)) return {};
    return fail(fmt::format("CasaOS Compose top-level {} must be a mapping", section));
  }
  for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
    const std::string& name = m->children[i]->value;
    YAMLNode* entry = m->children[i + 1].get();
    if (isNullScalar(*entry)) continue;
    if (entry->kind != YAMLKind::kMapping) return fail(fmt::format("CasaOS Compose {} {} must be a mapping", label, name));
    if (std::string key = dropUnlistedKeys(entry, allowed); !key.empty())
      return fail(fmt::format("CasaOS Compose {} {} uses unsupported field {}", label, name, key));
  }
  return {};
}

std::string normalizeOpenPath(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty() || contains(t, "://") || t.find_first_of("\r\n") != std::string::npos) return "/";
  if (t[0] != '/') t = "/" + t;
  for (const auto& part : split(t, "/"))
    if (part == "..") return "/";
  return t;
}

std::string normalizeScheme(std::string_view text) { return toLower(trimSpace(text)) == "https" ? "https" : "http"; }

void deleteExtensionKeys(YAMLNode* top) {
  auto& c = top->children;
  for (size_t i = 0; i + 1 < c.size();) {
    if (c[i]->kind == YAMLKind::kScalar && hasPrefix(c[i]->value, "x-")) c.erase(c.begin() + long(i), c.begin() + long(i) + 2);
    else i += 2;
  }
}

const KeySet& topLevelKeys() {
  static const KeySet keys = {"version", "services", "volumes", "networks", "configs", "secrets"};
  return keys;
}

}  // namespace

std::string localizedTextOf(const YAMLNode* n) {
  if (!n) return {};
  if (n->kind == YAMLKind::kScalar) return trimSpace(n->value);
  if (n->kind != YAMLKind::kMapping) return {};
  std::map<std::string, std::string> table;
  for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
    const YAMLNode& v = *n->children[i + 1];
    std::string value = v.kind == YAMLKind::kScalar ? trimSpace(v.value) : std::string();
    if (value.empty()) continue;
    table[toLower(replaceAll(trimSpace(n->children[i]->value), "-", "_"))] = value;
  }
  for (const char* key : {"zh_cn", "zh", "zh_hans", "en_us", "en", "default"})
    if (auto it = table.find(key); it != table.end()) return it->second;
  return table.empty() ? std::string() : table.begin()->second;
}

Result<NormalizedCompose> normalize(std::string_view bytes) {
  // The package rules' reader first: it refuses a second document and
  // bounds the aliases before anything is copied.
  if (auto resolved = vra::resolveComposeYAML(bytes); !resolved) return fail(resolved.error().wrap("decode CasaOS Compose"));
  auto doc = parseYAML(bytes);
  if (!doc) return fail(doc.error().wrap("decode CasaOS Compose"));
  if ((*doc)->children.empty() || (*doc)->children[0]->kind != YAMLKind::kMapping)
    return fail("CasaOS Compose must contain a mapping");
  auto expanded = expandYAML(*(*doc)->children[0], kMaxNormalizedComposeNodes);
  if (!expanded) return fail(expanded.error().wrap("decode CasaOS Compose"));
  YAMLNode* top = expanded->get();
  pinYAMLTags(*top);

  if (hasMappingKey(top, "include")) return fail("CasaOS Compose include is not supported");
  for (std::string_view key : {"configs", "secrets"}) {
    YAMLNode* v = mappingValue(top, key);
    if (v && v->kind == YAMLKind::kMapping && !v->children.empty())
      return fail(fmt::format("CasaOS Compose top-level {} is not supported", key));
  }
  YAMLNode* services = mappingValue(top, "services");
  if (!services || services->kind != YAMLKind::kMapping || services->children.empty())
    return fail("CasaOS Compose must define at least one service");
  YAMLNode* xcasaos = mappingValue(top, "x-casaos");
  if (xcasaos && xcasaos->kind != YAMLKind::kMapping) xcasaos = nullptr;
  std::string mainName = scalarValue(mappingValue(xcasaos, "main"));
  if (mainName.empty()) return fail("CasaOS Compose must identify a main service");
  YAMLNode* mainService = mappingValue(services, mainName);
  if (!mainService || mainService->kind != YAMLKind::kMapping)
    return fail(fmt::format("CasaOS main service {} is missing", quote(mainName)));

  // What the application metadata needs is read before x-casaos goes.
  NormalizedCompose out;
  out.mainService = mainName;
  std::string scheme = normalizeScheme(scalarValue(mappingValue(xcasaos, "scheme")));
  out.openPath = normalizeOpenPath(scalarValue(mappingValue(xcasaos, "index")));
  out.title = localizedTextOf(mappingValue(xcasaos, "title"));
  out.description = localizedTextOf(mappingValue(xcasaos, "description"));
  out.icon = localizedTextOf(mappingValue(xcasaos, "icon"));

  deleteMappingValue(top, "name");
  deleteMappingValue(top, "x-casaos");
  deleteExtensionKeys(top);
  // Extension keys are gone by now, so every other key is listed or refused.
  if (std::string key = dropUnlistedKeys(top, topLevelKeys()); !key.empty())
    return fail(fmt::format("CasaOS Compose top-level {} is not supported", key));
  if (auto st = checkTopLevelSection(top, "volumes", "volume", allowedVolumeKeys()); !st) return fail(st.error());
  if (auto st = checkTopLevelSection(top, "networks", "network", allowedNetworkKeys()); !st) return fail(st.error());

  // Every rule reads the file as Docker will: variables substituted first.
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    if (auto st = prepareVolumes(services->children[i]->value, mappingValue(services->children[i + 1].get(), "volumes"));
        !st)
      return fail(st.error());
  }
  if (auto st = sanitizeComposeVariables(top, "compose"); !st) return fail(st.error());
  // Keys may have changed with the substitution.
  mainService = mappingValue(services, mainName);
  if (!mainService || mainService->kind != YAMLKind::kMapping)
    return fail(fmt::format("CasaOS main service {} is missing", quote(mainName)));

  auto port = composeContainerPort(mainService);
  if (!port) return fail(port.error());
  out.containerPort = *port;
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    const std::string& name = services->children[i]->value;
    YAMLNode* svc = services->children[i + 1].get();
    if (svc->kind != YAMLKind::kMapping) return fail(fmt::format("CasaOS service {} must be a mapping", name));
    if (auto st = normalizeService(name, svc, name == mainName, *port); !st) return fail(st.error());
  }
  if (normalizeScheme(scheme) == "https") return fail("CasaOS applications that require HTTPS are not supported");
  auto text = writeYAML(*top);
  if (!text) return fail(text.error().wrap("encode normalized CasaOS Compose"));
  out.compose = std::move(*text);
  out.scheme = "http";
  return out;
}

}  // namespace compose_normalizer

std::string localizedText(const YAMLNode* node) { return compose_normalizer::localizedTextOf(node); }

Result<NormalizedCompose> NormalizeCompose(std::string_view bytes) { return compose_normalizer::normalize(bytes); }

}  // namespace vorna::catalogs::casaos
