/*
 * Checks the Compose file of a catalogue package against rules stricter than the package format's
 * own. The file is decoded into a node tree, and each service is scanned for refused keys, for a
 * network mode other than bridge or none, and for mounts from outside the application's data
 * folder. Top-level volumes and networks may not name drivers or outside objects.
 * checkCatalogPackage unpacks a package into a throwaway folder, finds the Compose file its
 * manifest names and hands that text to checkCatalogCompose.
 */
#include "catalogs/vornaapps_compose.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "vra/compose_rules.h"
#include "vra/package.h"
#include "vra/state.h"

namespace vorna::catalogs::vornaapps {

namespace {

using Node = vra::ComposeNode;

// A mapping holds keys and values as alternating children, so the walk steps by two. The i + 1
// bound skips an odd trailing key, and a null or non-mapping node yields null.
const Node* member(const Node* map, std::string_view key) {
  if (!map || map->kind != Node::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < map->children.size(); i += 2)
    if (map->children[i]->value == key) return map->children[i + 1].get();
  return nullptr;
}

// Service keys that hand a container more of the host than a catalogue
// application may have.
constexpr std::string_view kRefusedServiceKeys[] = {
    "privileged", "cap_add",    "devices", "security_opt", "device_cgroup_rules", "sysctls", "cgroup",
    "cgroup_parent", "runtime", "group_add", "pid",         "ipc",                 "uts",     "userns_mode",
    "isolation"};

// A bind source: a named volume, or the application's data folder with a
// relative path below it that does not climb.
bool allowedSource(std::string_view source) {
  // Examples: ${VORNA_DATA_DIR}/db passes, and ${VORNA_DATA_DIR}/../.. fails on its .. segment.
  // ${VORNA_DATA_DIR:-/} matches neither prefix and then fails the named-volume test at its
  // leading $.
  if (source.empty()) return false;
  for (std::string_view prefix : {"${VORNA_DATA_DIR}", "$VORNA_DATA_DIR"}) {
    if (!hasPrefix(source, prefix)) continue;
    std::string_view rest = source.substr(prefix.size());
    if (rest.empty()) return true;
    // Requiring a slash right after the prefix refuses $VORNA_DATA_DIRX. Refusing any further $
    // keeps a second variable from changing the path.
    if (rest[0] != '/' || rest.find('$') != std::string_view::npos) return false;
    for (const auto& seg : split(rest.substr(1), "/"))
      if (seg == "..") return false;
    return true;
  }
  // A named volume: a plain name, no path and no variable.
  char c = source[0];
  // Paths such as /etc or ./conf fail here, on their first character.
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  for (char ch : source)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
          ch == '.' || ch == '-'))
      return false;
  return true;
}

Status checkVolumes(const std::string& service, const Node* volumes) {
  if (!volumes) return {};
  if (volumes->kind != Node::kSequence)
    return fail(fmt::format("Docker Compose service {} must list its volumes", service));
  for (const auto& v : volumes->children) {
    std::string source;
    if (v->kind == Node::kScalar) {
      auto parts = split(v->value, ":");
      // A one-part entry such as /anonymous names only a container path, so it has no host source
      // to check.
      if (parts.size() < 2) continue;  // an anonymous volume
      source = parts[0];
    } else if (v->kind == Node::kMapping) {
      const Node* type = member(v.get(), "type");
      const Node* src = member(v.get(), "source");
      std::string t = type && type->kind == Node::kScalar ? type->value : "";
      // A missing type reads as empty and is refused, along with tmpfs and every other type.
      if (t != "bind" && t != "volume")
        return fail(fmt::format("Docker Compose service {} uses a volume of type {}", service, quote(t)));
      // A mapping with no source mounts nothing from the host.
      if (!src) continue;
      if (src->kind != Node::kScalar) return fail(fmt::format("Docker Compose service {} has an invalid volume", service));
      source = src->value;
    } else {
      return fail(fmt::format("Docker Compose service {} has an invalid volume", service));
    }
    // The source is trimmed before the check, but the refusal quotes it as written.
    if (!allowedSource(trimSpace(source)))
      return fail(fmt::format(
          "Docker Compose service {} mounts {}; catalog applications may mount only named volumes and "
          "folders below ${{VORNA_DATA_DIR}}",
          service, quote(source)));
  }
  return {};
}

}  // namespace

Status checkCatalogCompose(std::string_view text) {
  auto root = vra::resolveComposeYAML(text);
  if (!root) return fail(root.error().wrap("decode Docker Compose file"));
  const Node* services = member(root->get(), "services");
  // A file without a services mapping is refused outright.
  if (!services || services->kind != Node::kMapping) return fail("Docker Compose file must define at least one service");
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    const std::string& name = services->children[i]->value;
    const Node* svc = services->children[i + 1].get();
    if (svc->kind != Node::kMapping) return fail(fmt::format("Docker Compose service {} must be a mapping", name));
    // Being present is enough to be refused, so privileged: false fails just as true does.
    for (std::string_view key : kRefusedServiceKeys)
      if (member(svc, key)) return fail(fmt::format("Docker Compose service {} sets {}, which catalog applications may not use", name, key));
    // Only a scalar mode is judged, and only bridge and none pass, so host or a container's
    // namespace is refused.
    if (const Node* net = member(svc, "network_mode"); net && net->kind == Node::kScalar && trimSpace(net->value) != "bridge" &&
                                                         trimSpace(net->value) != "none")
      return fail(fmt::format("Docker Compose service {} sets network_mode, which catalog applications may not use", name));
    if (auto st = checkVolumes(name, member(svc, "volumes")); !st) return st;
  }
  // The resolved tree is checked, so keys brought in through an anchor merge count as well, as the
  // last test case shows.
  for (std::string_view section : {"volumes", "networks"}) {
    const Node* top = member(root->get(), section);
    if (!top || top->kind != Node::kMapping) continue;
    for (size_t i = 0; i + 1 < top->children.size(); i += 2) {
      const Node* entry = top->children[i + 1].get();
      for (std::string_view key : {"driver", "driver_opts", "external", "name"})
        if (member(entry, key))
          return fail(fmt::format("Docker Compose {} entry {} sets {}, which catalog applications may not use", section,
                                  top->children[i]->value, key));
    }
  }
  return {};
}

Status checkCatalogPackage(const std::string& packagePath, const std::string& workDir) {
  // A random suffix keeps checks that share a work folder from sharing an extract folder.
  auto rnd = randomHex(8);
  if (!rnd) return fail(rnd.error());
  std::string dir = joinPath(workDir, ".extract-" + *rnd);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{dir};
  auto m = vra::ExtractFile(packagePath, dir);
  if (!m) return fail(m.error());
  // Only a docker package with a docker section has a Compose file to check, and every other
  // package passes.
  if (m->runtime != "docker" || !m->docker) return {};
  auto text = vra::readAtMost(joinPath(dir, m->docker->compose), vra::kMaxComposeFileBytes);
  if (!text) return fail(text.error());
  // A text longer than the Compose size limit is refused before it is parsed.
  if (text->size() > vra::kMaxComposeFileBytes) return fail("Docker Compose file is too large");
  return checkCatalogCompose(*text);
}

}  // namespace vorna::catalogs::vornaapps
