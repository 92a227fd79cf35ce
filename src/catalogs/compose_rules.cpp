/*
 * Checks and rewrites a catalogue's Compose file before it is packaged. readComposeTree turns
 * bytes into a bounded YAML tree, the node helpers read and edit mappings stored as alternating
 * key and value children, and the check functions refuse or strip service fields against fixed
 * allow-lists. replaceVariables scans variable references, and sanitizeRuntimeVariables decides
 * for each one whether it is filled from fixed values, kept for the runtime or replaced by its
 * fallback. Errors name their place with a NodePath string such as services.web.volumes[0].
 */
#include "catalogs/compose_rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/yaml_writer.h"
#include "vra/compose_rules.h"

namespace vorna::catalogs::compose {

namespace {

// A bind-mount source counts as data-folder storage only when it starts with exactly this
// reference.
constexpr std::string_view kDataDirReference = "${VORNA_DATA_DIR}";

// Compiled once on first use. A name must start with a letter or digit: "db_data" matches, while
// "./data" and "/srv" do not.
const RE2& namedVolumePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  return re;
}

// ASCII only, so the answer never depends on the locale the way isalpha's can.
bool composeRulesLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// --- reading ---

Result<std::unique_ptr<YAMLNode>> readComposeTree(std::string_view bytes, std::string_view decodeContext,
                                                  std::string_view notMapping) {
  // A tree of more nodes than the expansion below accepts is refused while
  // it is read: two bytes of flow list make one node, so a 2 MiB file could
  // otherwise hold a million of them in memory, once per parallel check.
  auto doc = parseYAML(bytes, kMaxExpandedNodes);
  if (!doc) return fail(doc.error().wrap(decodeContext));
  // The package rules' reader next: it refuses a second document and
  // bounds the aliases before anything is copied.
  if (auto resolved = vra::resolveComposeYAML(bytes); !resolved) return fail(resolved.error().wrap(decodeContext));
  // Only the first document's root is used, and it must be a mapping. A file that is just a list
  // fails with the caller's notMapping text.
  if ((*doc)->children.empty() || (*doc)->children[0]->kind != YAMLKind::kMapping) return fail(std::string(notMapping));
  auto expanded = expandYAML(*(*doc)->children[0], kMaxExpandedNodes, 256, kMaxExpandedBytes);
  if (!expanded) return fail(expanded.error().wrap(decodeContext));
  pinYAMLTags(**expanded);
  return std::move(*expanded);
}

// --- node operations ---

YAMLNode* mappingValue(YAMLNode* n, std::string_view key) {
  // Children alternate key and value; the i + 1 bound ignores an unpaired trailing key. Non-scalar
  // keys never match, and the first matching key wins.
  if (!n || n->kind != YAMLKind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < n->children.size(); i += 2)
    if (n->children[i]->kind == YAMLKind::kScalar && n->children[i]->value == key) return n->children[i + 1].get();
  return nullptr;
}

// The non-const version only reads, so this cast lets both overloads share one loop.
const YAMLNode* mappingValue(const YAMLNode* n, std::string_view key) {
  return mappingValue(const_cast<YAMLNode*>(n), key);
}

bool hasMappingKey(const YAMLNode* n, std::string_view key) { return mappingValue(n, key) != nullptr; }

std::string scalarValue(const YAMLNode* n) {
  if (!n || n->kind != YAMLKind::kScalar) return {};
  return trimSpace(n->value);
}

// Removes every pair with the key, not just the first: i stays put after an erase because the next
// pair has moved into its place.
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

// An existing key keeps its position and only its value is replaced. A new key is appended at the
// end as a string scalar.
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

// A mapping or list with no children, a blank scalar, a null scalar and the exact text "false" all
// count as empty. "0" and "False" do not.
bool nodeNonEmpty(const YAMLNode* n) {
  if (!n) return false;
  if (n->kind == YAMLKind::kSequence || n->kind == YAMLKind::kMapping) return !n->children.empty();
  if (n->kind != YAMLKind::kScalar) return false;
  return !trimSpace(n->value).empty() && !isNullScalar(*n) && n->value != "false";
}

// Allowed keys and "x-" keys stay. An unlisted key with an empty value is removed. The first
// unlisted key with a real value is returned and stops the walk, so pairs before it may already be
// pruned. Example: with allowed {image}, {image: a, foo: , bar: 1} loses foo and returns "bar".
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

void deleteExtensionKeys(YAMLNode* map) {
  auto& c = map->children;
  for (size_t i = 0; i + 1 < c.size();) {
    if (c[i]->kind == YAMLKind::kScalar && hasPrefix(c[i]->value, "x-")) c.erase(c.begin() + long(i), c.begin() + long(i) + 2);
    else i += 2;
  }
}

// --- allow-lists ---

const KeySet& runtimeVariables() {
  // Names the runtime fills in when the package starts. References to them are kept as written.
  static const KeySet names = {"VORNA_APP_ID",  "VORNA_APP_VERSION", "VORNA_APP_ROOT", "VORNA_DATA_DIR", "VORNA_VAR_DIR",
                               "VORNA_RUN_DIR", "VORNA_LOG_DIR",     "VORNA_SOCKET",   "VORNA_PORT",     "VORNA_BASE_PATH"};
  return names;
}

// Service keys outside this list are removed when empty and refused otherwise, through
// dropUnlistedKeys.
const KeySet& allowedServiceKeys() {
  static const KeySet keys = {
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

const KeySet& allowedTopLevelKeys() {
  static const KeySet keys = {"version", "services", "volumes", "networks", "configs", "secrets"};
  return keys;
}

const KeySet& allowedVolumeKeys() {
  static const KeySet keys = {"labels"};
  return keys;
}

const KeySet& allowedNetworkKeys() {
  static const KeySet keys = {"labels", "internal", "attachable", "enable_ipv6"};
  return keys;
}

// --- variables ---

bool isVariableNameChar(char c) { return composeRulesLetter(c) || c == '_' || (c >= '0' && c <= '9'); }

// The name runs while characters are name characters (digits only after the first). The first
// other character must start ":-" or "-", and everything after it is the fallback. For example,
// "TZ:-UTC" gives name TZ and fallback UTC, "A-x" gives fallback x, "1A" and "A?e" are
// unsupported, and ":-x" has an empty name. Both operators set hasFallback, so they are not told
// apart afterwards.
Result<VariableExpression> parseVariableExpression(std::string_view expr) {
  VariableExpression out;
  for (size_t i = 0; i < expr.size(); i++) {
    char c = expr[i];
    if (composeRulesLetter(c) || c == '_' || (i > 0 && isVariableNameChar(c))) continue;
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
  // Reached for "${}", whose expression is empty.
  if (expr.empty()) return fail("Compose variable name is empty");
  out.name = std::string(expr);
  return out;
}

// Plain text is copied in runs up to the next '$', and "$$" is kept as the Compose escape. For
// "a$$b${X:-y}$Z/", the handler is called for "${X:-y}" and "$Z". Its results replace those
// references, and its first error is returned unchanged.
Result<std::string> replaceVariables(std::string_view text, const ScanFailure& failure, const ReferenceHandler& handle) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      size_t next = std::min(text.find('$', i), text.size());
      out += text.substr(i, next - i);
      i = next;
      continue;
    }
    if (text.substr(i, 2) == "$$") {
      out += "$$";
      i += 2;
      continue;
    }
    VariableReference ref;
    size_t end = 0;
    if (text.substr(i, 2) == "${") {
      size_t close = text.find('}', i + 2);
      // A "${" with no closing brace is reported with no expression error, which the failure
      // callback reads as unterminated.
      if (close == std::string_view::npos) return fail(failure(nullptr));
      auto ex = parseVariableExpression(text.substr(i + 2, close - i - 2));
      if (!ex) return fail(failure(&ex.error()));
      ref.braced = true;
      ref.expr = std::move(*ex);
      end = close + 1;
    } else {
      size_t j = i + 1;
      while (j < text.size() && isVariableNameChar(text[j])) j++;
      // A '$' followed by no name character is copied as a literal, as in "cost $ 5".
      if (j == i + 1) {
        out += text[i++];
        continue;
      }
      ref.expr.name = std::string(text.substr(i + 1, j - i - 1));
      end = j;
    }
    ref.text = text.substr(i, end - i);
    auto r = handle(ref);
    if (!r) return r;
    out += *r;
    i = end;
  }
  return out;
}

// Walks up to the root, then prints from the root down. Root "services", key "web" and index 0
// give "services.web[0]".
std::string NodePath::str() const {
  std::vector<const NodePath*> chain;
  for (const NodePath* p = this; p; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const NodePath& p = **it;
    if (!p.parent_) out += p.root_;
    else if (p.key_) out += "." + *p.key_;
    else out += fmt::format("[{}]", p.index_);
  }
  return out;
}

// For fixed {AppID: web}, "$AppID/www" becomes "web/www". "${VORNA_PORT}" is kept as written,
// "${TZ:-UTC}" becomes "UTC", and "$HOME" or "${HOME}" fails as unknown. A fixed value wins even
// over a runtime name.
Result<std::string> sanitizeRuntimeVariables(std::string_view text, const NodePath& path, const FixedValues& fixed) {
  auto failure = [&](const Error* expression) {
    return expression ? expression->wrap(path.str())
                      : Error(fmt::format("{} contains an unterminated Compose variable", path.str()));
  };
  return replaceVariables(text, failure, [&](const VariableReference& ref) -> Result<std::string> {
    const std::string& name = ref.expr.name;
    if (auto d = fixed.find(name); d != fixed.end()) return d->second;
    bool runtime = runtimeVariables().count(name) > 0;
    if (!runtime && !ref.braced) return fail(fmt::format("{} uses unknown Compose variable ${}", path.str(), name));
    if (!runtime && !ref.expr.hasFallback)
      return fail(fmt::format("{} uses unknown Compose variable {}", path.str(), name));
    // Also for a runtime name: the fallback of an empty VORNA_BASE_PATH
    // would hand Compose a variable no rule has read.
    if (contains(ref.expr.fallback, "$")) return fail(fmt::format("{} uses a nested fallback for {}", path.str(), name));
    return runtime ? std::string(ref.text) : ref.expr.fallback;
  });
}

// Null scalars are left alone. Keys are rewritten before the repeat check, so two keys that only
// become equal after rewriting are still refused. The set holds views into key strings that are
// not changed again during the loop. Non-scalar keys are never checked for repeats.
Status rewriteScalars(YAMLNode* n, const NodePath& path, const ScalarRewrite& rewrite, bool refuseRepeatedKeys) {
  if (!n) return {};
  if (n->kind == YAMLKind::kScalar) {
    if (isNullScalar(*n)) return {};
    auto s = rewrite(n->value, path);
    if (!s) return fail(s.error());
    n->value = std::move(*s);
    return {};
  }
  if (n->kind == YAMLKind::kMapping) {
    std::set<std::string_view> keys;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      YAMLNode* key = n->children[i].get();
      if (auto st = rewriteScalars(key, path, rewrite, refuseRepeatedKeys); !st) return st;
      if (refuseRepeatedKeys && key->kind == YAMLKind::kScalar && !keys.insert(key->value).second)
        return fail(fmt::format("{} repeats the key {}", path.str(), quote(key->value)));
      NodePath child(&path, &key->value);
      if (auto st = rewriteScalars(n->children[i + 1].get(), child, rewrite, refuseRepeatedKeys); !st) return st;
    }
    return {};
  }
  for (size_t i = 0; i < n->children.size(); i++) {
    NodePath child(&path, i);
    if (auto st = rewriteScalars(n->children[i].get(), child, rewrite, refuseRepeatedKeys); !st) return st;
  }
  return {};
}

// --- volumes ---

bool dockerSocketTarget(std::string_view path) {
  // Trimmed, then "/var/run/docker.sock" and "docker.sock" match, while "/tmp/mydocker.sock" does
  // not.
  std::string t = trimSpace(path);
  return t == "docker.sock" || hasSuffix(t, "/docker.sock");
}

bool namedVolume(std::string_view source) { return RE2::FullMatch(source, namedVolumePattern()); }

// "${VORNA_DATA_DIR}/a/../b" passes when cleaned (it cleans to "b") but fails when not cleaned.
// "${VORNA_DATA_DIR}/../x" fails both ways, and "${VORNA_DATA_DIR}x" fails because the slash is
// missing.
bool dataDirSource(std::string_view source, bool cleaned) {
  if (source == kDataDirReference) return true;
  if (!hasPrefix(source, std::string(kDataDirReference) + "/")) return false;
  std::string_view rest = source.substr(kDataDirReference.size() + 1);
  // A variable below the data folder could turn into "..": with an empty
  // VORNA_BASE_PATH, ${VORNA_DATA_DIR}/${VORNA_BASE_PATH}.. is its parent.
  if (rest.find('$') != std::string_view::npos) return false;
  if (cleaned) {
    std::string c = cleanPath(rest);
    return c != ".." && !hasPrefix(c, "../");
  }
  for (const auto& part : split(rest, "/"))
    if (part == "..") return false;
  return true;
}

// "./a:/b:ro" gives source "./a", target "/b" and 3 pieces. A one-letter drive before a backslash
// or slash is joined back: "C:\data:/data" gives source "C:\data" and target "/data", while pieces
// still counts 3.
VolumeParts shortVolumeParts(std::string_view text) {
  auto parts = split(text, ":");
  VolumeParts v;
  v.pieces = parts.size();
  if (parts.size() < 2) return v;
  v.source = parts[0];
  v.target = parts[1];
  if (parts[0].size() == 1 && composeRulesLetter(parts[0][0]) && !parts[1].empty() &&
      (parts[1][0] == '\\' || parts[1][0] == '/')) {
    v.source = parts[0] + ":" + parts[1];
    v.target = parts.size() > 2 ? parts[2] : "";
  }
  return v;
}

// --- ports and services ---

std::optional<int> portNumber(std::string_view text) {
  // At most five ASCII digits, so stoi can neither throw nor overflow here. "08080" gives 8080,
  // while "0", "65536" and "+80" are refused.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int port = std::stoi(std::string(text));
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// An absent or null value gives an empty list and a scalar gives one item. A mapping is refused
// with `prefix` in the message.
Result<std::vector<const YAMLNode*>> portItems(std::string_view prefix, const YAMLNode* service, std::string_view key) {
  std::vector<const YAMLNode*> items;
  const YAMLNode* v = mappingValue(service, key);
  if (!v || isNullScalar(*v)) return items;
  if (v->kind == YAMLKind::kScalar) {
    items.push_back(v);
  } else if (v->kind == YAMLKind::kSequence) {
    for (const auto& c : v->children) items.push_back(c.get());
  } else {
    return fail(fmt::format("{} main service {} must be a list or scalar", prefix, key));
  }
  return items;
}

// Long port syntax with every value a string scalar, wrapped in a one-item list: the given
// container port is published on ${VORNA_PORT} over tcp.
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

// A privileged value that vra::booleanText accepts is refused, and so is one containing '$', since
// a variable could turn it on when Compose runs.
Status checkImageAndPrivileges(std::string_view prefix, const std::string& service, const YAMLNode* svc) {
  if (hasMappingKey(svc, "build"))
    return fail(fmt::format("{} service {} uses build; only published images are supported", prefix, service));
  if (scalarValue(mappingValue(svc, "image")).empty())
    return fail(fmt::format("{} service {} must use an image", prefix, service));
  const YAMLNode* privileged = mappingValue(svc, "privileged");
  if (privileged && privileged->kind == YAMLKind::kScalar &&
      (vra::booleanText(privileged->value) || contains(privileged->value, "$")))
    return fail(fmt::format("{} service {} requests privileged mode", prefix, service));
  return {};
}

Status refuseFields(std::string_view prefix, const std::string& service, const YAMLNode* svc,
                    std::initializer_list<std::string_view> keys) {
  // Checks the keys in the given order and reports the first one that has a non-empty value.
  for (std::string_view key : keys)
    if (nodeNonEmpty(mappingValue(svc, key)))
      return fail(fmt::format("{} service {} uses unsupported field {}", prefix, service, key));
  return {};
}

// network_mode is accepted only as bridge (case-insensitive) or empty, and is then deleted either
// way, so "Bridge" leaves no key while "host" is refused. A non-empty non-scalar value fails with
// the field error instead.
Status checkNamespaces(std::string_view prefix, const std::string& service, YAMLNode* svc) {
  if (YAMLNode* nm = mappingValue(svc, "network_mode")) {
    std::string mode = toLower(scalarValue(nm));
    if (!mode.empty() && mode != "bridge")
      return fail(fmt::format("{} service {} uses unsupported network_mode {}", prefix, service, quote(mode)));
    if (mode.empty() && nodeNonEmpty(nm))
      return fail(fmt::format("{} service {} uses unsupported field network_mode", prefix, service));
    deleteMappingValue(svc, "network_mode");
  }
  // Any text for pid, ipc or userns_mode is refused. Only an empty value passes, and its key is
  // deleted.
  for (std::string_view key : {"pid", "ipc", "userns_mode"}) {
    YAMLNode* v = mappingValue(svc, key);
    std::string text = toLower(scalarValue(v));
    if (!text.empty()) return fail(fmt::format("{} service {} uses unsupported {} {}", prefix, service, key, quote(text)));
    if (nodeNonEmpty(v)) return fail(fmt::format("{} service {} uses unsupported field {}", prefix, service, key));
    deleteMappingValue(svc, key);
  }
  return {};
}

Status validateSecurityOptions(std::string_view prefix, const std::string& service, const YAMLNode* options) {
  if (!options) return {};
  // An item that is not a scalar reads as empty text, so it is refused with an empty name in the
  // message.
  if (options->kind != YAMLKind::kSequence)
    return fail(fmt::format("{} service {} security_opt must be a list", prefix, service));
  for (const auto& item : options->children) {
    std::string text = item->kind == YAMLKind::kScalar ? toLower(trimSpace(item->value)) : std::string();
    // Only the option that takes privileges away is accepted: any other
    // label, profile or path gives the container what its defaults deny.
    if (text != "no-new-privileges" && text != "no-new-privileges:true" && text != "no-new-privileges=true")
      return fail(fmt::format("{} service {} uses unsafe security_opt {}", prefix, service, text));
  }
  return {};
}

Status checkHostKeys(std::string_view prefix, const std::string& service, YAMLNode* svc) {
  // Device reservations under deploy are refused before the general key checks. The chained
  // lookups give null at the first missing level, so an absent path passes.
  if (nodeNonEmpty(mappingValue(
          mappingValue(mappingValue(mappingValue(svc, "deploy"), "resources"), "reservations"), "devices")))
    return fail(fmt::format("{} service {} uses unsupported field deploy.resources.reservations.devices", prefix, service));
  static constexpr std::string_view kHostKeys[] = {"cap_add",       "devices",   "volumes_from", "extends",
                                                   "device_cgroup_rules", "cgroup", "uts",     "sysctls",
                                                   "runtime",       "cgroup_parent", "group_add", "env_file"};
  // Each host key is refused when it has a value and deleted when empty, before the allow-list
  // pass runs over what is left.
  for (std::string_view key : kHostKeys) {
    if (nodeNonEmpty(mappingValue(svc, key)))
      return fail(fmt::format("{} service {} uses unsupported field {}", prefix, service, key));
    deleteMappingValue(svc, key);
  }
  if (std::string key = dropUnlistedKeys(svc, allowedServiceKeys()); !key.empty())
    return fail(fmt::format("{} service {} uses unsupported field {}", prefix, service, key));
  return {};
}

// An absent or null section passes, and so does an empty non-mapping such as "[]". Inside the
// section, a null entry like "db:" is skipped, while any other non-mapping entry is refused. The
// entry's name is read from its key node whatever that node's kind.
Status checkTopLevelSection(YAMLNode* top, std::string_view section, std::string_view prefix, std::string_view label,
                            const KeySet& allowed) {
  YAMLNode* m = mappingValue(top, section);
  if (!m || isNullScalar(*m)) return {};
  if (m->kind != YAMLKind::kMapping) {
    if (!nodeNonEmpty(m)) return {};
    return fail(fmt::format("{} top-level {} must be a mapping", prefix, section));
  }
  for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
    const std::string& name = m->children[i]->value;
    YAMLNode* entry = m->children[i + 1].get();
    if (isNullScalar(*entry)) continue;
    if (entry->kind != YAMLKind::kMapping) return fail(fmt::format("{} {} {} must be a mapping", prefix, label, name));
    if (std::string key = dropUnlistedKeys(entry, allowed); !key.empty())
      return fail(fmt::format("{} {} {} uses unsupported field {}", prefix, label, name, key));
  }
  return {};
}

}  // namespace vorna::catalogs::compose
