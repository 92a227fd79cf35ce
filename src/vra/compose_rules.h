// The rules a package's Compose file must pass before it is built, installed
// or upgraded. The file is checked as Compose reads it: one YAML document,
// anchors, aliases and merge keys resolved first (bounded, so an alias bomb is
// refused instead of expanded), then the refused service settings and the
// wizard field references, which Compose itself would not resolve.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vra/compose_env.h"
#include "vra/manifest.h"

namespace vorna::vra {

inline constexpr size_t kMaxComposeFileBytes = size_t(4) << 20;
// Nodes of the file once every alias is expanded, and their nesting.
inline constexpr size_t kMaxComposeNodes = 1'000'000;
inline constexpr size_t kMaxComposeDepth = 256;

// A node of the resolved tree. Aliases share the anchored node, so the tree
// is a DAG whose expanded size is bounded by kMaxComposeNodes.
struct ComposeNode {
  enum Kind { kScalar, kSequence, kMapping } kind = kScalar;
  std::string value;  // scalar text
  // Mapping: key, value alternating; merged keys after the explicit ones.
  std::vector<std::shared_ptr<const ComposeNode>> children;
  size_t expanded = 1;
  size_t depth = 1;
};

// The single document of a Compose file, resolved; none for an empty file.
// Errors: the YAML reader's, a second document, undefined aliases, bad merge
// keys, repeated keys and the expansion bounds.
Result<std::shared_ptr<const ComposeNode>> resolveComposeYAML(std::string_view text);

// The checked settings are read after interpolation with the variables of
// compose_env.h; one whose value is not known before the application runs is
// refused. Host paths are refused when they are the Docker socket, a folder
// above it, a /proc link to another root or folder, under the home folder, or
// (relative) outside the package. Other Compose files (`include`, `extends`
// with a file) are refused: they would escape the checks.
Status validateDockerCompose(const std::string& path, const ComposeVariables& vars = {});
Status validateComposeWizardInterpolation(const std::string& path);
// Both checks on the Compose file of a docker package unpacked at `root`
// (the builder's source, an install's extraction folder), with the names its
// wizard binds unknown; nothing for other runtimes.
Status validatePackageCompose(const std::string& root, const Manifest& m);
// `composeDir`: the Compose file's folder relative to the package root ("" at
// the root), for relative sources.
Status validateComposeVolumes(std::string_view service, const ComposeNode* volumes,
                              const std::map<std::string, ComposeVariable>& vars = {},
                              std::string_view composeDir = {});
// True for 1, t, T, TRUE, true, True and the YAML 1.1 words y, yes and on in
// their usual spellings (a Compose reader of YAML 1.1 takes them as true).
bool scalarBoolean(const ComposeNode* node);
bool booleanText(std::string_view text);
// Every scalar below the node, keys and values, depth first in file order.
void walkYamlScalars(const ComposeNode& node, const std::function<void(const std::string&)>& visit);
std::vector<std::string> wizardFieldNamesInText(std::string_view text);

}  // namespace vorna::vra
