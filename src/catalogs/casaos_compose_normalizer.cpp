/*
 * Rewrites a CasaOS Compose file into one a VRA package can run, or refuses it. normalize parses
 * the tree, rejects includes and non-empty configs or secrets, and finds the main service named in
 * x-casaos. It reads the title, description, icon, open path and scheme from x-casaos before
 * deleting it with every extension key. Volume sources are rewritten and checked for fallbacks
 * while the text is still raw; only then are variables substituted with fixed defaults. The main
 * service must expose one container port, every service passes the shared security rules, and only
 * the main one keeps a published port. The result is written back out as YAML.
 */
#include "catalogs/casaos_compose_normalizer.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/yaml_writer.h"
#include "catalogs/compose_rules.h"

namespace vorna::catalogs::casaos {
// File-local helpers in a namespace of their own: the folder's sources are
// compiled in batches.
namespace compose_normalizer {
namespace {

// CasaOS variables with a fixed value here.
const compose::FixedValues& composeVariableDefaults() {
  // Built once on first use; PUID, PGID and TZ get fixed values and AppID becomes a reference to
  // ${VORNA_APP_ID}.
  static const compose::FixedValues values = {
      {"PUID", "1000"}, {"PGID", "1000"}, {"TZ", "Etc/UTC"}, {"AppID", "${VORNA_APP_ID}"}};
  return values;
}

// The CasaOS application data folder in braced and bare form, under both variable spellings; each
// is replaced by kDataDir.
constexpr std::string_view kAppDataPaths[] = {"/DATA/AppData/${AppID}", "/DATA/AppData/$AppID",
                                              "/DATA/AppData/${APP_ID}", "/DATA/AppData/$APP_ID"};
constexpr std::string_view kDataDir = "${VORNA_DATA_DIR}";

using namespace compose;

// --- variables ---

Status sanitizeComposeVariables(YAMLNode* top) {
  NodePath root("compose");
  auto sanitize = [](std::string_view text, const NodePath& path) {
    return sanitizeRuntimeVariables(text, path, composeVariableDefaults());
  };
  // The tree is walked from the top with paths starting at "compose", so each scalar's error names
  // where it sits.
  return rewriteScalars(top, root, sanitize, true);
}

// A fallback in a volume source would decide a host path from the
// environment Compose runs in; refused before anything is substituted.
Status refuseSourceFallbacks(std::string_view text, const std::string& path) {
  for (size_t i = 0; i < text.size(); i++) {
    // "$$" is an escaped dollar: both characters are skipped, so "$${X:-y}" is never read as an
    // expression.
    if (text.substr(i, 2) == "$$") {
      i++;
      continue;
    }
    if (text.substr(i, 2) != "${") continue;
    size_t end = text.find('}', i + 2);
    // An unterminated "${" is left for the later substitution to report.
    if (end == std::string_view::npos) return {};  // the substitution reports it
    auto ex = parseVariableExpression(text.substr(i + 2, end - i - 2));
    // Only an expression that parseVariableExpression marks as having a fallback is refused; a
    // plain ${NAME} passes.
    if (ex && ex->hasFallback)
      return fail(fmt::format("{} uses a fallback for {} in a volume source", path, ex->name));
    // Jumping to the closing brace lets the loop's increment resume just after it.
    i = end;
  }
  return {};
}

// --- volumes ---

std::string rewriteAppDataPath(std::string text) {
  // For example "/DATA/AppData/${AppID}/config" becomes "${VORNA_DATA_DIR}/config"; the other
  // spellings are replaced in the same pass.
  for (std::string_view p : kAppDataPaths) text = replaceAll(text, p, kDataDir);
  return text;
}

// A source Docker may take: nothing (an anonymous volume), a named volume,
// or the application's data folder and a path below it that never climbs.
bool safeVolumeSource(std::string_view source) {
  std::string s = trimSpace(source);
  // An empty source passes, because Docker then makes an anonymous volume.
  return s.empty() || dataDirSource(s, false) || namedVolume(s);
}

// Before substitution: CasaOS data paths become ${VORNA_DATA_DIR}, and
// fallbacks are refused.
Status prepareVolumes(const std::string& service, YAMLNode* volumes) {
  // A volumes value that is not a list is skipped here; checkVolumes refuses it later.
  if (!volumes || volumes->kind != YAMLKind::kSequence) return {};
  for (size_t i = 0; i < volumes->children.size(); i++) {
    YAMLNode& item = *volumes->children[i];
    std::string path = fmt::format("compose.services.{}.volumes[{}]", service, i);
    if (item.kind == YAMLKind::kMapping) {
      YAMLNode* src = mappingValue(&item, "source");
      // A missing or non-scalar source is left for checkVolumes to judge.
      if (!src || src->kind != YAMLKind::kScalar) continue;
      if (auto st = refuseSourceFallbacks(src->value, path + ".source"); !st) return st;
      std::string source = scalarValue(src);
      if (!source.empty()) setScalarMappingValue(&item, "source", rewriteAppDataPath(source));
    } else if (item.kind == YAMLKind::kScalar && !isNullScalar(item)) {
      if (auto st = refuseSourceFallbacks(item.value, path); !st) return st;
      // A short entry with only a target, such as "/data", has no source part and is left
      // unchanged.
      if (!shortVolumeParts(item.value).source.empty()) item.value = rewriteAppDataPath(item.value);
    }
  }
  return {};
}

Status checkVolumes(const std::string& service, YAMLNode* volumes) {
  if (!volumes) return {};
  // Unlike prepareVolumes, a volumes value that is not a list is an error here.
  if (volumes->kind != YAMLKind::kSequence) return fail(fmt::format("CasaOS service {} volumes must be a list", service));
  for (const auto& item : volumes->children) {
    VolumeParts v;
    if (item->kind == YAMLKind::kMapping) {
      v.source = scalarValue(mappingValue(item.get(), "source"));
      v.target = scalarValue(mappingValue(item.get(), "target"));
      // Compose takes the source of a bind mount as a host path, a bare
      // name too (below the Compose file's folder, where the package lies).
      if (toLower(scalarValue(mappingValue(item.get(), "type"))) == "bind" && !dataDirSource(v.source, false))
        return fail(fmt::format("CasaOS service {} uses unsafe host bind mount {}", service, v.source));
    } else if (item->kind == YAMLKind::kScalar && !isNullScalar(*item)) {
      v = shortVolumeParts(item->value);
    } else {
      // Null entries and nested lists or mappings are refused.
      return fail(fmt::format("CasaOS service {} contains an invalid volume", service));
    }
    // The Docker socket is refused whether it appears as the target or the source.
    if (dockerSocketTarget(v.target) || dockerSocketTarget(v.source))
      return fail(fmt::format("CasaOS service {} mounts the Docker Socket", service));
    if (!safeVolumeSource(v.source))
      return fail(fmt::format("CasaOS service {} uses unsafe host bind mount {}", service, trimSpace(v.source)));
  }
  return {};
}

// --- ports ---

Result<int> parseContainerPort(std::string_view text) {
  // A protocol suffix is dropped, so "8080/tcp" is read as "8080".
  std::string t = trimSpace(text.substr(0, text.find('/')));
  if (t.empty()) return fail("container port is empty");
  // The dash rejects ranges such as "8000-8010", which cannot name one port.
  if (t.find_first_of("\r\n-") != std::string::npos) return fail(fmt::format("invalid container port {}", quote(t)));
  size_t colon = t.rfind(':');
  auto port = portNumber(trim(colon == std::string::npos ? t : t.substr(colon + 1), "[]"));
  if (!port) return fail(fmt::format("invalid container port {}", quote(t)));
  return *port;
}

Result<int> composeContainerPort(YAMLNode* service) {
  // A set, so the same port listed under expose and under ports (e.g. "8080" and "80:8080") counts
  // once.
  std::set<int> ports;
  for (std::string_view key : {"expose", "ports"}) {
    auto items = portItems("CasaOS", service, key);
    if (!items) return fail(items.error());
    for (const YAMLNode* item : *items) {
      std::string text;
      // The const_cast is only there to read the mapping's target.
      if (item->kind == YAMLKind::kMapping) text = scalarValue(mappingValue(const_cast<YAMLNode*>(item), "target"));
      else if (item->kind == YAMLKind::kScalar) text = item->value;
      // Blank entries are skipped rather than refused.
      if (trimSpace(text).empty()) continue;
      auto port = parseContainerPort(text);
      if (!port) return fail(port.error());
      ports.insert(*port);
    }
  }
  // Zero distinct ports or two or more, such as 80 and 443, are both refused.
  if (ports.size() != 1) return fail("CasaOS main service must expose exactly one HTTP container port");
  return *ports.begin();
}

// --- services ---

Status normalizeService(const std::string& name, YAMLNode* svc, bool main, int port) {
  constexpr std::string_view kPrefix = "CasaOS";
  // The checks run in this order and the first failure is returned, so a service with several
  // problems reports only the earliest.
  if (auto st = checkImageAndPrivileges(kPrefix, name, svc); !st) return st;
  if (auto st = refuseFields(kPrefix, name, svc, {"cap_add", "devices", "volumes_from", "extends"}); !st) return st;
  if (auto st = checkNamespaces(kPrefix, name, svc); !st) return st;
  if (nodeNonEmpty(mappingValue(svc, "env_file"))) return fail(fmt::format("CasaOS service {} uses env_file", name));
  if (auto st = validateSecurityOptions(kPrefix, name, mappingValue(svc, "security_opt")); !st) return st;
  if (auto st = checkVolumes(name, mappingValue(svc, "volumes")); !st) return st;
  // container_name and port_map are removed before the host-key check runs.
  deleteMappingValue(svc, "container_name");
  deleteMappingValue(svc, "port_map");
  if (auto st = checkHostKeys(kPrefix, name, svc); !st) return st;
  // Restart is always forced to "no", whatever the file asked for.
  setScalarMappingValue(svc, "restart", "no");
  // Only the main service keeps a published port, built from the single container port; every
  // other service loses ports entirely.
  if (main) setMappingValue(svc, "ports", primaryPortNode(port));
  else deleteMappingValue(svc, "ports");
  return {};
}

std::string normalizeOpenPath(std::string_view text) {
  std::string t = trimSpace(text);
  // Empty text, an absolute URL or a line break all fall back to the root path.
  if (t.empty() || contains(t, "://") || t.find_first_of("\r\n") != std::string::npos) return "/";
  // A relative path such as "admin" becomes "/admin".
  if (t[0] != '/') t = "/" + t;
  for (const auto& part : split(t, "/"))
    if (part == "..") return "/";
  return t;
}

// Case and surrounding spaces are ignored, so " HTTPS " gives "https"; anything else, including
// empty, gives "http".
std::string normalizeScheme(std::string_view text) { return toLower(trimSpace(text)) == "https" ? "https" : "http"; }

}  // namespace

std::string localizedTextOf(const YAMLNode* n) {
  if (!n) return {};
  // A plain scalar is returned trimmed, with no language lookup.
  if (n->kind == YAMLKind::kScalar) return trimSpace(n->value);
  if (n->kind != YAMLKind::kMapping) return {};
  std::map<std::string, std::string> table;
  // Mapping children alternate key and value, hence the step of two.
  for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
    const YAMLNode& v = *n->children[i + 1];
    std::string value = v.kind == YAMLKind::kScalar ? trimSpace(v.value) : std::string();
    // Blank or non-scalar values are skipped, so a blank preferred language falls through to the
    // next.
    if (value.empty()) continue;
    // Keys are lowercased with dashes turned to underscores, so "zh-CN" is stored as "zh_cn"; if
    // two keys normalise alike, the later one wins.
    table[toLower(replaceAll(trimSpace(n->children[i]->value), "-", "_"))] = value;
  }
  for (const char* key : {"zh_cn", "zh", "zh_hans", "en_us", "en", "default"})
    if (auto it = table.find(key); it != table.end()) return it->second;
  // With no preferred key, std::map order picks the alphabetically first remaining key.
  return table.empty() ? std::string() : table.begin()->second;
}

Result<NormalizedCompose> normalize(std::string_view bytes) {
  auto expanded = readComposeTree(bytes, "decode CasaOS Compose", "CasaOS Compose must contain a mapping");
  if (!expanded) return fail(expanded.error());
  YAMLNode* top = expanded->get();

  if (hasMappingKey(top, "include")) return fail("CasaOS Compose include is not supported");
  for (std::string_view key : {"configs", "secrets"}) {
    YAMLNode* v = mappingValue(top, key);
    // An empty configs or secrets mapping is accepted.
    if (v && v->kind == YAMLKind::kMapping && !v->children.empty())
      return fail(fmt::format("CasaOS Compose top-level {} is not supported", key));
  }
  YAMLNode* services = mappingValue(top, "services");
  if (!services || services->kind != YAMLKind::kMapping || services->children.empty())
    return fail("CasaOS Compose must define at least one service");
  YAMLNode* xcasaos = mappingValue(top, "x-casaos");
  // An x-casaos that is not a mapping is treated as absent, which then fails for want of a main
  // service.
  if (xcasaos && xcasaos->kind != YAMLKind::kMapping) xcasaos = nullptr;
  std::string mainName = scalarValue(mappingValue(xcasaos, "main"));
  if (mainName.empty()) return fail("CasaOS Compose must identify a main service");
  YAMLNode* mainService = mappingValue(services, mainName);
  if (!mainService || mainService->kind != YAMLKind::kMapping)
    return fail(fmt::format("CasaOS main service {} is missing", quote(mainName)));

  // What the application metadata needs is read before x-casaos goes.
  NormalizedCompose out;
  out.mainService = mainName;
  // The scheme is read now but refused only after every service has been checked, so service
  // problems are reported first.
  std::string scheme = normalizeScheme(scalarValue(mappingValue(xcasaos, "scheme")));
  out.openPath = normalizeOpenPath(scalarValue(mappingValue(xcasaos, "index")));
  out.title = localizedTextOf(mappingValue(xcasaos, "title"));
  out.description = localizedTextOf(mappingValue(xcasaos, "description"));
  out.icon = localizedTextOf(mappingValue(xcasaos, "icon"));

  // The project name is removed, along with x-casaos and every extension key.
  deleteMappingValue(top, "name");
  deleteMappingValue(top, "x-casaos");
  deleteExtensionKeys(top);
  // Extension keys are gone by now, so every other key is listed or refused.
  if (std::string key = dropUnlistedKeys(top, allowedTopLevelKeys()); !key.empty())
    return fail(fmt::format("CasaOS Compose top-level {} is not supported", key));
  if (auto st = checkTopLevelSection(top, "volumes", "CasaOS Compose", "volume", allowedVolumeKeys()); !st) return fail(st.error());
  if (auto st = checkTopLevelSection(top, "networks", "CasaOS Compose", "network", allowedNetworkKeys()); !st) return fail(st.error());

  // Every rule reads the file as Docker will: variables substituted first.
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    if (auto st = prepareVolumes(services->children[i]->value, mappingValue(services->children[i + 1].get(), "volumes"));
        !st)
      return fail(st.error());
  }
  if (auto st = sanitizeComposeVariables(top); !st) return fail(st.error());
  // Keys may have changed with the substitution.
  mainService = mappingValue(services, mainName);
  if (!mainService || mainService->kind != YAMLKind::kMapping)
    return fail(fmt::format("CasaOS main service {} is missing", quote(mainName)));

  // The port is read before normalizeService replaces the main service's ports.
  auto port = composeContainerPort(mainService);
  if (!port) return fail(port.error());
  out.containerPort = *port;
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    const std::string& name = services->children[i]->value;
    YAMLNode* svc = services->children[i + 1].get();
    // A service that is not a mapping is refused here, before any rule is applied to it.
    if (svc->kind != YAMLKind::kMapping) return fail(fmt::format("CasaOS service {} must be a mapping", name));
    if (auto st = normalizeService(name, svc, name == mainName, *port); !st) return fail(st.error());
  }
  if (normalizeScheme(scheme) == "https") return fail("CasaOS applications that require HTTPS are not supported");
  auto text = writeYAML(*top);
  if (!text) return fail(text.error().wrap("encode normalized CasaOS Compose"));
  out.compose = std::move(*text);
  // Always "http" here, since HTTPS was refused above.
  out.scheme = "http";
  return out;
}

}  // namespace compose_normalizer

// Public entry point that forwards to the file-local implementation.
std::string localizedText(const YAMLNode* node) { return compose_normalizer::localizedTextOf(node); }

// Public entry point that forwards to normalize.
Result<NormalizedCompose> NormalizeCompose(std::string_view bytes) { return compose_normalizer::normalize(bytes); }

}  // namespace vorna::catalogs::casaos
