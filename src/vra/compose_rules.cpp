#include "vra/compose_rules.h"

#include <yaml.h>

#include <algorithm>
#include <map>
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

bool scalarBoolean(const ComposeNode* n) {
  if (!n || n->kind != ComposeNode::kScalar) return false;
  static const std::set<std::string, std::less<>> kTrue = {"1", "t", "T", "TRUE", "true", "True", "y", "Y",
                                                          "yes", "Yes", "YES", "on", "On", "ON"};
  return kTrue.count(trimSpace(n->value)) > 0;
}

void walkYamlScalars(const ComposeNode& n, const std::function<void(const std::string&)>& visit) {
  if (n.kind == ComposeNode::kScalar) {
    visit(n.value);
    return;
  }
  for (const auto& c : n.children) walkYamlScalars(*c, visit);
}

// The same scan as for native arguments: "${field." up to the next "}".
std::vector<std::string> wizardFieldNamesInText(std::string_view text) { return fieldNamesInArgument(text); }

Status validateComposeVolumes(std::string_view service, const ComposeNode* volumes) {
  if (!volumes) return {};
  if (volumes->kind != ComposeNode::kSequence)
    return fail(fmt::format("Docker Compose service {} volumes must be a list", service));
  for (const auto& e : volumes->children) {
    std::string source;
    if (e->kind == ComposeNode::kScalar) {
      source = e->value;
    } else if (e->kind == ComposeNode::kMapping) {
      const ComposeNode* s = lookup(e.get(), "source");
      if (s && s->kind == ComposeNode::kScalar) source = trimSpace(s->value);
    }
    std::string host = trimSpace(source.substr(0, source.find(':')));
    // Compared cleaned: "//var/run/docker.sock" and "/var/run/./docker.sock"
    // are the socket too.
    std::string clean = host.empty() ? host : cleanPath(host);
    if (clean == "/var/run/docker.sock" || clean == "/run/docker.sock")
      return fail(fmt::format("Docker Compose service {} mounts the Docker Socket", service));
  }
  return {};
}

Status validateDockerCompose(const std::string& path) {
  auto bytes = readComposeFile(path);
  if (!bytes) return fail(bytes.error());
  auto root = resolveComposeYAML(*bytes);
  if (!root) return fail(root.error().wrap("decode Docker Compose file"));
  const ComposeNode* top = root->get();
  if (!top || top->kind != ComposeNode::kMapping) return fail("Docker Compose file must contain a mapping");
  const ComposeNode* services = lookup(top, "services");
  if (!services || services->kind != ComposeNode::kMapping || services->children.empty())
    return fail("Docker Compose file must define at least one service");
  for (size_t i = 0; i + 1 < services->children.size(); i += 2) {
    const std::string& name = services->children[i]->value;
    const ComposeNode* svc = services->children[i + 1].get();
    if (svc->kind != ComposeNode::kMapping) return fail(fmt::format("Docker Compose service {} must be a mapping", name));
    if (hasKey(svc, "build")) return fail(fmt::format("Docker Compose service {} uses build; v0.1 only supports images", name));
    if (scalarBoolean(lookup(svc, "privileged")))
      return fail(fmt::format("Docker Compose service {} requests privileged mode", name));
    for (std::string_view key : {"network_mode", "pid", "ipc"}) {
      const ComposeNode* v = lookup(svc, key);
      if (v && v->kind == ComposeNode::kScalar && trimSpace(v->value) == "host")
        return fail(fmt::format("Docker Compose service {} uses host {}", name, key));
    }
    if (hasKey(svc, "volumes"))
      if (auto st = validateComposeVolumes(name, lookup(svc, "volumes")); !st) return st;
  }
  return {};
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

}  // namespace vorna::vra
