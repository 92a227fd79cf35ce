#include "vra/compose_rules.h"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "vra/manifest.h"
#include "vra/wizard.h"

namespace vorna::vra {
namespace {

using NodePtr = std::shared_ptr<const ComposeNode>;

// Counts the documents of the stream (stops at the second).
Result<int> countDocuments(std::string_view text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  int docs = 0;
  Status st;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      st = fail(fmt::format("yaml: line {}: {}", p.problem_mark.line + 1, p.problem ? p.problem : "invalid YAML"));
      break;
    }
    bool end = ev.type == YAML_STREAM_END_EVENT;
    if (ev.type == YAML_DOCUMENT_START_EVENT) docs++;
    yaml_event_delete(&ev);
    if (end || docs > 1) break;
  }
  yaml_parser_delete(&p);
  if (!st) return fail(st.error());
  return docs;
}

bool isMergeKey(const YAMLNode& k) {
  if (k.kind != YAMLKind::kScalar) return false;
  if (k.tag == "tag:yaml.org,2002:merge") return true;
  return k.value == "<<" && !(k.style & (kYAMLDoubleQuoted | kYAMLSingleQuoted));
}

class Resolver {
 public:
  Result<NodePtr> resolve(const YAMLNode& n) {
    if (n.kind == YAMLKind::kAlias) {
      auto it = anchors_.find(n.value);
      if (it == anchors_.end()) return fail(fmt::format("Docker Compose file uses an undefined alias *{}", n.value));
      return it->second;
    }
    auto out = std::make_shared<ComposeNode>();
    if (n.kind == YAMLKind::kScalar) {
      out->value = n.value;
    } else if (n.kind == YAMLKind::kSequence) {
      out->kind = ComposeNode::kSequence;
      for (const auto& c : n.children) {
        auto r = resolve(*c);
        if (!r) return r;
        out->children.push_back(std::move(*r));
      }
    } else if (n.kind == YAMLKind::kMapping) {
      out->kind = ComposeNode::kMapping;
      if (auto st = mapping(n, *out); !st) return fail(st.error());
    } else {
      return fail("Docker Compose file holds an unexpected YAML node");
    }
    for (const auto& c : out->children) {
      out->expanded += c->expanded;
      out->depth = std::max(out->depth, c->depth + 1);
    }
    if (out->expanded > kMaxComposeNodes)
      return fail(fmt::format("Docker Compose file expands to more than {} nodes through its aliases", kMaxComposeNodes));
    if (out->depth > kMaxComposeDepth)
      return fail(fmt::format("Docker Compose file is nested deeper than {} levels through its aliases", kMaxComposeDepth));
    NodePtr done = std::move(out);
    // Registered once complete: an alias inside its own anchor is undefined.
    if (!n.anchor.empty()) anchors_[n.anchor] = done;
    return done;
  }

 private:
  // Explicit keys win over merged ones; among merged maps the first wins.
  Status mapping(const YAMLNode& n, ComposeNode& out) {
    std::set<std::string> keys;
    std::vector<NodePtr> merges;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const YAMLNode& k = *n.children[i];
      auto v = resolve(*n.children[i + 1]);
      if (!v) return fail(v.error());
      if (isMergeKey(k)) {
        merges.push_back(std::move(*v));
        continue;
      }
      auto key = resolve(k);
      if (!key) return fail(key.error());
      if ((*key)->kind == ComposeNode::kScalar && !keys.insert((*key)->value).second)
        return fail(fmt::format("Docker Compose file repeats the key {} in one mapping", quote((*key)->value)));
      out.children.push_back(std::move(*key));
      out.children.push_back(std::move(*v));
    }
    for (const auto& m : merges) {
      std::vector<const ComposeNode*> maps;
      if (m->kind == ComposeNode::kMapping) {
        maps.push_back(m.get());
      } else if (m->kind == ComposeNode::kSequence) {
        for (const auto& e : m->children) maps.push_back(e.get());
      }
      if (maps.empty() && m->kind != ComposeNode::kSequence)
        return fail("Docker Compose file has a merge key whose value is not a mapping");
      for (const ComposeNode* map : maps) {
        if (map->kind != ComposeNode::kMapping)
          return fail("Docker Compose file has a merge key whose value is not a mapping");
        for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
          const NodePtr& k = map->children[i];
          if (k->kind == ComposeNode::kScalar && !keys.insert(k->value).second) continue;
          out.children.push_back(k);
          out.children.push_back(map->children[i + 1]);
        }
      }
    }
    return {};
  }

  std::map<std::string, NodePtr> anchors_;
};

const ComposeNode* lookup(const ComposeNode* m, std::string_view key) {
  if (!m || m->kind != ComposeNode::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < m->children.size(); i += 2)
    if (m->children[i]->kind == ComposeNode::kScalar && m->children[i]->value == key) return m->children[i + 1].get();
  return nullptr;
}

bool hasKey(const ComposeNode* m, std::string_view key) {
  if (!m || m->kind != ComposeNode::kMapping) return false;
  for (size_t i = 0; i + 1 < m->children.size(); i += 2)
    if (m->children[i]->kind == ComposeNode::kScalar && m->children[i]->value == key) return true;
  return false;
}

Result<std::string> readComposeFile(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error().wrap("read Docker Compose file"));
  if (bytes->size() > kMaxComposeFileBytes)
    return fail(fmt::format("Docker Compose file is larger than {} bytes", kMaxComposeFileBytes));
  return bytes;
}

// A text with wizard field references is left as written: the field-reference
// check, which always follows, refuses it with its own message (Compose
// itself refuses such a reference too).
Interpolated interpolateChecked(std::string_view text, const std::map<std::string, ComposeVariable>& vars) {
  if (wizardFieldNamesInText(text).empty()) return interpolateCompose(text, vars);
  Interpolated out;
  out.pieces.push_back({InterpolatedPiece::kText, std::string(text)});
  return out;
}

std::string notKnown(const std::string& subject, std::string_view what, const std::string& variable) {
  return fmt::format("Docker Compose {} takes {} from ${{{}}}, whose value is not known before the application runs",
                     subject, what, variable);
}

// Folders whose mount hands the Docker socket to the container.
bool socketFolder(std::string_view clean) {
  return clean == "/" || clean == "/var" || clean == "/var/run" || clean == "/run";
}

// /proc links that lead to another root, working folder or open file.
bool procLink(std::string_view clean) {
  if (!hasPrefix(clean, "/proc/")) return false;
  auto parts = split(clean.substr(6), "/");
  for (size_t i = 1; i < parts.size(); i++)
    if (parts[i] == "root" || parts[i] == "cwd" || parts[i] == "fd" || parts[i] == "map_files") return true;
  return false;
}

bool hasDotDot(std::string_view path) {
  for (const auto& part : split(path, "/"))
    if (part == "..") return true;
  return false;
}

// Checks one host path (`what` names the setting) as Docker will read it.
// `shortForm`: the path ends at the first ":". A leading Vorna folder variable
// is the application's own folder, as long as nothing climbs out of it.
Status checkHostSource(const std::string& subject, std::string_view what, const Interpolated& in, bool shortForm,
                       std::string_view composeDir) {
  if (!in.error.empty()) return fail(fmt::format("Docker Compose {} cannot read {}: {}", subject, what, in.error));
  std::string source;
  bool inVorna = false;
  for (size_t i = 0; i < in.pieces.size(); i++) {
    const InterpolatedPiece& p = in.pieces[i];
    if (p.kind == InterpolatedPiece::kVornaPath && i == 0) {
      inVorna = true;
      continue;
    }
    if (p.kind != InterpolatedPiece::kText) return fail(notKnown(subject, what, p.text));
    size_t colon = shortForm ? p.text.find(':') : std::string::npos;
    source += p.text.substr(0, colon);
    if (colon != std::string::npos) break;
  }
  if (inVorna) {
    if (hasDotDot(source))
      return fail(fmt::format("Docker Compose {} climbs out of ${{{}}} in {}", subject, in.pieces[0].text, what));
    return {};
  }
  std::string host = trimSpace(source);
  if (host.empty()) return {};
  if (host[0] == '~')
    return fail(fmt::format("Docker Compose {} mounts a path under the home folder, which is not known before the "
                            "application runs",
                            subject));
  if (host[0] == '/') {
    // Compared cleaned: "//var/run/docker.sock" and "/var/run/./docker.sock"
    // are the socket too.
    std::string clean = cleanPath(host);
    if (clean == "/var/run/docker.sock" || clean == "/run/docker.sock")
      return fail(fmt::format("Docker Compose {} mounts the Docker Socket", subject));
    if (socketFolder(clean) || procLink(clean))
      return fail(fmt::format("Docker Compose {} mounts the Docker Socket through {}", subject, clean));
    return {};
  }
  // A relative path, or a volume name, which never climbs.
  std::string inPackage = cleanPath(composeDir.empty() ? host : std::string(composeDir) + "/" + host);
  if (inPackage == ".." || hasPrefix(inPackage, "../"))
    return fail(fmt::format("Docker Compose {} mounts {}, which is outside the package", subject, quote(host)));
  return {};
}

// Files and folders of the host that top-level secrets, configs and volumes
// bring into containers.
Status checkTopLevelSources(const ComposeNode* top, const std::map<std::string, ComposeVariable>& vars,
                            std::string_view composeDir) {
  for (auto [section, label] : {std::pair{"secrets", "secret"}, std::pair{"configs", "config"}}) {
    const ComposeNode* m = lookup(top, section);
    if (!m || m->kind != ComposeNode::kMapping) continue;
    for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
      const ComposeNode* file = lookup(m->children[i + 1].get(), "file");
      if (!file || file->kind != ComposeNode::kScalar) continue;
      std::string subject = fmt::format("{} {}", label, m->children[i]->value);
      Interpolated in = interpolateChecked(trimSpace(file->value), vars);
      if (auto st = checkHostSource(subject, "its file", in, false, composeDir); !st) return st;
    }
  }
  const ComposeNode* volumes = lookup(top, "volumes");
  if (volumes && volumes->kind == ComposeNode::kMapping) {
    for (size_t i = 0; i + 1 < volumes->children.size(); i += 2) {
      // The local driver binds the host folder named by `device`.
      const ComposeNode* device = lookup(lookup(volumes->children[i + 1].get(), "driver_opts"), "device");
      if (!device || device->kind != ComposeNode::kScalar) continue;
      std::string subject = fmt::format("volume {}", volumes->children[i]->value);
      Interpolated in = interpolateChecked(trimSpace(device->value), vars);
      if (in.known() && !hasPrefix(in.text(), "/")) continue;  // not a host folder (tmpfs, a remote export)
      if (auto st = checkHostSource(subject, "its device", in, false, composeDir); !st) return st;
    }
  }
  return {};
}

// The Compose file's folder relative to the package root; "" at the root or
// when the root is not known.
std::string composeFolderInPackage(const std::string& path, const std::string& packageRoot) {
  if (packageRoot.empty()) return {};
  std::string dir = cleanPath(dirName(path)), root = cleanPath(packageRoot);
  if (dir == root || !hasPrefix(dir, root + "/")) return {};
  return dir.substr(root.size() + 1);
}

}  // namespace

Result<std::shared_ptr<const ComposeNode>> resolveComposeYAML(std::string_view text) {
  auto doc = parseYAML(text);
  if (!doc) return fail(doc.error());
  auto docs = countDocuments(text);
  if (!docs) return fail(docs.error());
  if (*docs > 1) return fail("Docker Compose file must contain one YAML document");
  if ((*doc)->children.empty()) return NodePtr();
  Resolver r;
  return r.resolve(*(*doc)->children[0]);
}

bool booleanText(std::string_view text) {
  static const std::set<std::string, std::less<>> kTrue = {"1", "t", "T", "TRUE", "true", "True", "y", "Y",
                                                          "yes", "Yes", "YES", "on", "On", "ON"};
  return kTrue.count(trimSpace(text)) > 0;
}

bool scalarBoolean(const ComposeNode* n) { return n && n->kind == ComposeNode::kScalar && booleanText(n->value); }

void walkYamlScalars(const ComposeNode& n, const std::function<void(const std::string&)>& visit) {
  if (n.kind == ComposeNode::kScalar) {
    visit(n.value);
    return;
  }
  for (const auto& c : n.children) walkYamlScalars(*c, visit);
}

// The same scan as for native arguments: "${field." up to the next "}".
std::vector<std::string> wizardFieldNamesInText(std::string_view text) { return fieldNamesInArgument(text); }

Status validateComposeVolumes(std::string_view service, const ComposeNode* volumes,
                              const std::map<std::string, ComposeVariable>& vars, std::string_view composeDir) {
  if (!volumes) return {};
  if (volumes->kind != ComposeNode::kSequence)
    return fail(fmt::format("Docker Compose service {} volumes must be a list", service));
  std::string subject = fmt::format("service {}", service);
  for (const auto& e : volumes->children) {
    if (e->kind == ComposeNode::kScalar) {
      // Short form: the host part ends at the first ":" of the interpolated text.
      Interpolated src = interpolateChecked(e->value, vars);
      if (auto st = checkHostSource(subject, "a volume source", src, true, composeDir); !st) return st;
    } else if (e->kind == ComposeNode::kMapping) {
      const ComposeNode* s = lookup(e.get(), "source");
      if (!s || s->kind != ComposeNode::kScalar) continue;
      Interpolated src = interpolateChecked(trimSpace(s->value), vars);
      // The whole text is the path; its part before a ":" is checked as well.
      for (bool split : {false, true})
        if (auto st = checkHostSource(subject, "a volume source", src, split, composeDir); !st) return st;
    }
  }
  return {};
}

Status validateDockerCompose(const std::string& path, const ComposeVariables& vars) {
  auto bytes = readComposeFile(path);
  if (!bytes) return fail(bytes.error());
  auto root = resolveComposeYAML(*bytes);
  if (!root) return fail(root.error().wrap("decode Docker Compose file"));
  const ComposeNode* top = root->get();
  if (!top || top->kind != ComposeNode::kMapping) return fail("Docker Compose file must contain a mapping");
  const ComposeNode* services = lookup(top, "services");
  if (!services || services->kind != ComposeNode::kMapping || services->children.empty())
    return fail("Docker Compose file must define at least one service");
  if (hasKey(top, "include")) return fail("Docker Compose file includes other Compose files");
  auto values = loadComposeVariables(path, vars);
  if (!values) return fail(values.error());
  std::string composeDir = composeFolderInPackage(path, vars.packageRoot);
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    const std::string& name = services->children[i]->value;
    const ComposeNode* svc = services->children[i + 1].get();
    if (svc->kind != ComposeNode::kMapping) return fail(fmt::format("Docker Compose service {} must be a mapping", name));
    if (hasKey(svc, "build")) return fail(fmt::format("Docker Compose service {} uses build; v0.1 only supports images", name));
    if (hasKey(lookup(svc, "extends"), "file"))
      return fail(fmt::format("Docker Compose service {} extends a service of another file", name));
    auto setting = [&](std::string_view key) -> Result<std::optional<std::string>> {
      const ComposeNode* v = lookup(svc, key);
      if (!v || v->kind != ComposeNode::kScalar) return std::optional<std::string>();
      Interpolated in = interpolateChecked(v->value, *values);
      if (!in.error.empty()) return fail(fmt::format("Docker Compose service {} cannot read {}: {}", name, key, in.error));
      if (!in.known()) return fail(notKnown(fmt::format("service {}", name), key, in.firstUnknown()));
      return std::optional<std::string>(in.text());
    };
    auto privileged = setting("privileged");
    if (!privileged) return fail(privileged.error());
    if (*privileged && booleanText(**privileged))
      return fail(fmt::format("Docker Compose service {} requests privileged mode", name));
    for (std::string_view key : {"network_mode", "pid", "ipc"}) {
      auto v = setting(key);
      if (!v) return fail(v.error());
      if (*v && trimSpace(**v) == "host") return fail(fmt::format("Docker Compose service {} uses host {}", name, key));
    }
    if (hasKey(svc, "volumes"))
      if (auto st = validateComposeVolumes(name, lookup(svc, "volumes"), *values, composeDir); !st) return st;
  }
  return checkTopLevelSources(top, *values, composeDir);
}

Status validateComposeWizardInterpolation(const std::string& path) {
  auto bytes = readComposeFile(path);
  if (!bytes) return fail(bytes.error());
  auto root = resolveComposeYAML(*bytes);
  // The structure check, which runs first, has reported a file that does not parse.
  if (!root || !*root) return {};
  std::set<std::string> names;
  walkYamlScalars(**root, [&](const std::string& text) {
    for (auto& n : wizardFieldNamesInText(text)) names.insert(std::move(n));
  });
  if (names.empty()) return {};
  return fail(fmt::format(
      "Docker Compose file refers to wizard fields with ${{field.{}}}; Compose only interpolates environment variable "
      "names, so use the environment variable name instead (for example ${{APP_HOST}})",
      join(std::vector<std::string>(names.begin(), names.end()), "}, ${field.")));
}

Status validatePackageCompose(const std::string& root, const Manifest& m) {
  if (m.runtime != "docker" || !m.docker) return {};
  std::string path = joinPath(root, m.docker->compose);
  ComposeVariables vars;
  vars.packageRoot = root;
  if (m.wizard && m.wizard->bindings && m.wizard->bindings->docker)
    for (const auto& [name, _] : m.wizard->bindings->docker->env) vars.boundNames.insert(name);
  if (auto st = validateDockerCompose(path, vars); !st) return st;
  return validateComposeWizardInterpolation(path);
}

}  // namespace vorna::vra
