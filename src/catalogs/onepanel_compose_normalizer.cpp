#include "catalogs/onepanel_compose_normalizer.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/yaml_writer.h"
#include "catalogs/compose_rules.h"

namespace vorna::catalogs::onepanel {
// Helpers in a namespace of their own: the folder's sources are compiled in
// batches.
namespace compose_normalizer {

using namespace compose;

constexpr std::string_view kPrefix = "1Panel";

// --- variables ---

// The form pass: form keys get their value, other names with a fallback the
// fallback (also the runtime names: their fallback is decided here, not by
// whatever environment Compose runs in); the rest stays for the runtime pass.
// Form values beyond `budget` bytes are not copied: the scan goes on for its
// own errors and sets `overBudget`, so that one short scalar naming a long
// value many times never builds its whole text.
Result<std::string> replaceFormVariables(std::string_view text, const FormValues& form, size_t budget,
                                         bool& overBudget) {
  auto failure = [](const Error* expression) {
    return expression ? *expression : Error("1Panel Compose contains an unterminated variable");
  };
  size_t spent = 0;
  overBudget = false;
  return replaceVariables(text, failure, [&](const VariableReference& ref) -> Result<std::string> {
    const std::string& name = ref.expr.name;
    if (auto it = form.find(name); it != form.end()) {
      if (contains(it->second, std::string_view("\0", 1)))
        return fail(fmt::format("1Panel form value {} contains NUL", name));
      if (overBudget || (spent += it->second.size()) > budget) {
        overBudget = true;
        return std::string();
      }
      return it->second;
    }
    if (!ref.braced || !ref.expr.hasFallback) return std::string(ref.text);
    if (contains(ref.expr.fallback, "$")) return fail(fmt::format("1Panel Compose uses a nested fallback for {}", name));
    return ref.expr.fallback;
  });
}

Status substituteVariables(YAMLNode* top, const FormValues& form) {
  NodePath root("compose");
  // A long form value referenced many times would grow the file without
  // bound; the same bound as the expanded tree holds.
  size_t total = 0;
  auto formPass = [&](std::string_view text, const NodePath&) -> Result<std::string> {
    bool overBudget = false;
    auto out = replaceFormVariables(text, form, kMaxExpandedBytes - total, overBudget);
    if (out && (overBudget || (total += out->size()) > kMaxExpandedBytes))
      return fail(fmt::format("1Panel Compose grows past {} bytes with its form values", kMaxExpandedBytes));
    return out;
  };
  if (auto st = rewriteScalars(top, root, formPass, false); !st) return st;
  static const FixedValues none;
  auto runtimePass = [](std::string_view text, const NodePath& path) {
    return sanitizeRuntimeVariables(text, path, none);
  };
  return rewriteScalars(top, root, runtimePass, true);
}

// --- ports ---

Result<int> parseContainerPort(std::string_view text) {
  std::string t = trimSpace(text);
  auto port = t.find_first_of("\r\n-") == std::string::npos ? portNumber(t) : std::nullopt;
  if (!port) return fail(fmt::format("invalid container port {}", quote(t)));
  return *port;
}

struct PortItem {
  std::string port, protocol;
};

Result<PortItem> parsePortItem(const YAMLNode& item) {
  if (item.kind == YAMLKind::kMapping)
    return PortItem{scalarValue(mappingValue(&item, "target")), scalarValue(mappingValue(&item, "protocol"))};
  if (isNullScalar(item)) return fail("1Panel Compose contains an empty port mapping");
  if (item.kind != YAMLKind::kScalar) return fail("1Panel Compose contains an invalid port mapping");
  std::string text = trimSpace(item.value);
  PortItem out;
  if (size_t slash = text.rfind('/'); slash != std::string::npos) {
    out.protocol = text.substr(slash + 1);
    text.resize(slash);
  }
  size_t colon = text.rfind(':');
  out.port = trim(colon == std::string::npos ? text : text.substr(colon + 1), "[]");
  return out;
}

Result<int> composeContainerPort(const YAMLNode* service) {
  std::set<int> ports;
  for (std::string_view key : {"ports", "expose"}) {
    // An empty key of the other kind publishes nothing.
    auto items = portItems(kPrefix, service, key);
    if (!items) return fail(items.error());
    for (const YAMLNode* item : *items) {
      auto parsed = parsePortItem(*item);
      if (!parsed) return fail(parsed.error());
      if (!parsed->protocol.empty() && toLower(parsed->protocol) != "tcp")
        return fail("1Panel main service must publish HTTP over TCP");
      auto port = parseContainerPort(parsed->port);
      if (!port) return fail(port.error());
      ports.insert(*port);
    }
  }
  if (ports.size() != 1) return fail("1Panel main service must expose exactly one HTTP container port");
  return *ports.begin();
}

struct PrimaryService {
  std::string name;
  int port = 0;
};

Result<PrimaryService> selectPrimaryService(const YAMLNode* services) {
  std::vector<size_t> candidates;
  for (std::string_view key : {"ports", "expose"}) {
    for (size_t i = 0; i + 1 < services->children.size(); i += 2)
      if (nodeNonEmpty(mappingValue(services->children[i + 1].get(), key))) candidates.push_back(i);
    if (!candidates.empty()) break;
  }
  if (candidates.size() != 1) return fail("1Panel Compose must have exactly one service with published HTTP ports");
  auto port = composeContainerPort(services->children[candidates[0] + 1].get());
  if (!port) return fail(port.error());
  return PrimaryService{services->children[candidates[0]]->value, *port};
}

// --- volumes ---

bool looksLikeBindSource(std::string_view source) {
  return hasPrefix(source, ".") || hasPrefix(source, "/") || hasPrefix(source, "~");
}

// Where a bind may point: the data folder and below it, or a named volume.
// Relative paths are taken from the data folder.
Result<std::string> rewriteVolumeSource(std::string_view raw) {
  std::string source = trimSpace(raw);
  if (source.empty()) return source;
  if (dataDirSource(source, true)) return source;
  if (hasPrefix(source, ".")) {
    std::string cleaned = cleanPath(replaceAll(source, "\\", "/"));
    if (cleaned == ".." || hasPrefix(cleaned, "../") || hasPrefix(cleaned, "/"))
      return fail(fmt::format("bind mount {} escapes the application data directory", source));
    // A variable in the path could still climb once Compose fills it in.
    if (contains(cleaned, "$")) return fail(fmt::format("uses unsafe host bind mount {}", source));
    return cleaned == "." ? std::string("${VORNA_DATA_DIR}") : "${VORNA_DATA_DIR}/" + cleaned;
  }
  if (!looksLikeBindSource(source) && namedVolume(source)) return source;
  return fail(fmt::format("uses unsafe host bind mount {}", source));
}

Status normalizeVolume(const std::string& service, YAMLNode& item) {
  auto socket = [&](std::string_view source, std::string_view target) -> Status {
    if (dockerSocketTarget(source) || dockerSocketTarget(target))
      return fail(fmt::format("1Panel service {} mounts the Docker Socket", service));
    return {};
  };
  if (item.kind == YAMLKind::kScalar && !isNullScalar(item)) {
    VolumeParts parts = shortVolumeParts(item.value);
    if (parts.pieces < 2) return {};  // an anonymous volume
    if (auto st = socket(trimSpace(parts.source), trimSpace(parts.target)); !st) return st;
    if (trimSpace(parts.source).empty()) return {};
    auto source = rewriteVolumeSource(parts.source);
    if (!source) return fail(source.error().wrap(fmt::format("1Panel service {}", service)));
    item.value = *source + item.value.substr(parts.source.size());
    return {};
  }
  if (item.kind == YAMLKind::kMapping) {
    std::string source = scalarValue(mappingValue(&item, "source"));
    if (auto st = socket(source, scalarValue(mappingValue(&item, "target"))); !st) return st;
    // Every source, whatever its type: a volume source that is not a bare
    // name is a host path or a variable Compose would still fill in.
    if (source.empty()) return {};
    auto rewritten = rewriteVolumeSource(source);
    if (!rewritten) return fail(rewritten.error().wrap(fmt::format("1Panel service {}", service)));
    // Compose takes the source of a bind mount as a host path, a bare name
    // too (below the Compose file's folder, where the package lies).
    if (toLower(trimSpace(scalarValue(mappingValue(&item, "type")))) == "bind" && !dataDirSource(*rewritten, true))
      return fail(fmt::format("1Panel service {}: uses unsafe host bind mount {}", service, trimSpace(source)));
    setScalarMappingValue(&item, "source", std::move(*rewritten));
    return {};
  }
  return fail(fmt::format("1Panel service {} contains an invalid volume", service));
}

Status normalizeVolumes(const std::string& service, YAMLNode* volumes) {
  if (volumes->kind != YAMLKind::kSequence) return fail(fmt::format("1Panel service {} volumes must be a list", service));
  for (auto& item : volumes->children)
    if (auto st = normalizeVolume(service, *item); !st) return st;
  return {};
}

// --- services ---

Status normalizeService(const std::string& name, YAMLNode* svc, bool primary, int port) {
  if (auto st = checkImageAndPrivileges(kPrefix, name, svc); !st) return st;
  if (auto st = refuseFields(kPrefix, name, svc,
                             {"cap_add", "devices", "volumes_from", "extends", "env_file", "external_links", "secrets",
                              "configs"});
      !st)
    return st;
  if (auto st = checkNamespaces(kPrefix, name, svc); !st) return st;
  if (YAMLNode* options = mappingValue(svc, "security_opt")) {
    if (auto st = validateSecurityOptions(kPrefix, name, options); !st) return st;
  }
  if (YAMLNode* volumes = mappingValue(svc, "volumes")) {
    if (auto st = normalizeVolumes(name, volumes); !st) return st;
  }
  deleteMappingValue(svc, "container_name");
  if (auto st = checkHostKeys(kPrefix, name, svc); !st) return st;
  setScalarMappingValue(svc, "restart", "no");
  if (primary) setMappingValue(svc, "ports", primaryPortNode(port));
  else deleteMappingValue(svc, "ports");
  return {};
}

// Top-level networks and volumes: no outside resource, no driver of their own.
Status normalizeTopLevelResources(YAMLNode* top) {
  for (std::string_view section : {"networks", "volumes"}) {
    YAMLNode* m = mappingValue(top, section);
    if (!m || m->kind != YAMLKind::kMapping) continue;
    for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
      deleteMappingValue(m->children[i + 1].get(), "external");
      deleteMappingValue(m->children[i + 1].get(), "name");
    }
  }
  if (auto st = checkTopLevelSection(top, "networks", "1Panel Compose", "network", allowedNetworkKeys()); !st) return st;
  return checkTopLevelSection(top, "volumes", "1Panel Compose", "volume", allowedVolumeKeys());
}

YAMLNode* servicesOf(YAMLNode* top) {
  YAMLNode* services = mappingValue(top, "services");
  if (!services || services->kind != YAMLKind::kMapping || services->children.empty()) return nullptr;
  return services;
}

Result<NormalizedCompose> normalize(std::string_view bytes, const FormValues& form) {
  auto tree = readComposeTree(bytes, "decode 1Panel Compose", "1Panel Compose must contain a mapping");
  if (!tree) return fail(tree.error());
  YAMLNode* top = tree->get();
  if (hasMappingKey(top, "include")) return fail("1Panel Compose include is not supported");
  for (std::string_view key : {"configs", "secrets"})
    if (nodeNonEmpty(mappingValue(top, key))) return fail(fmt::format("1Panel Compose top-level {} is not supported", key));
  YAMLNode* services = servicesOf(top);
  if (!services) return fail("1Panel Compose must define at least one service");
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    YAMLNode* svc = services->children[i + 1].get();
    if (svc->kind != YAMLKind::kMapping)
      return fail(fmt::format("1Panel service {} must be a mapping", services->children[i]->value));
    // Gone before any variable is read: a name may use one no form defines.
    deleteMappingValue(svc, "container_name");
  }

  // Every rule below reads the file as Docker will.
  if (auto st = substituteVariables(top, form); !st) return fail(st.error());
  // Keys may have changed with the substitution.
  services = servicesOf(top);
  if (!services) return fail("1Panel Compose must define at least one service");
  for (size_t i = 0; i + 1 < services->children.size(); i += 2)
    if (services->children[i + 1]->kind != YAMLKind::kMapping)
      return fail(fmt::format("1Panel service {} must be a mapping", services->children[i]->value));

  auto primary = selectPrimaryService(services);
  if (!primary) return fail(primary.error());
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    const std::string& name = services->children[i]->value;
    if (auto st = normalizeService(name, services->children[i + 1].get(), name == primary->name, primary->port); !st)
      return fail(st.error());
  }
  if (auto st = normalizeTopLevelResources(top); !st) return fail(st.error());
  deleteMappingValue(top, "name");
  deleteMappingValue(top, "additionalProperties");
  deleteExtensionKeys(top);
  // Extension keys are gone by now, so every other key is listed or refused.
  if (std::string key = dropUnlistedKeys(top, allowedTopLevelKeys()); !key.empty())
    return fail(fmt::format("1Panel Compose top-level {} is not supported", key));

  auto text = writeYAML(*top);
  if (!text) return fail(text.error().wrap("encode normalized 1Panel Compose"));
  return NormalizedCompose{std::move(*text), primary->name, primary->port, "/"};
}

}  // namespace compose_normalizer

Result<NormalizedCompose> NormalizeCompose(std::string_view bytes, const FormValues& formValues) {
  return compose_normalizer::normalize(bytes, formValues);
}

}  // namespace vorna::catalogs::onepanel
