// The rules every catalogue Compose normaliser applies to a third-party
// Compose file before Docker runs it as root: reading the file as Compose
// will (one document, aliases and merge keys expanded within bounds),
// variable references, the node operations the rewrites use, the volume,
// port and service-key rules, and the allow-lists of what may reach Docker.
// Each normaliser adds its own order of steps and its own message prefix.
//
// Pure: no input or output, no state; safe to call from many threads.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"

namespace vorna::catalogs::compose {

using KeySet = std::set<std::string, std::less<>>;

// Nodes and bytes of a file once its aliases are expanded.
inline constexpr size_t kMaxExpandedNodes = 200'000;
inline constexpr size_t kMaxExpandedBytes = size_t(8) << 20;

// --- reading ---

// The file's first node as Compose reads it: the package rules' reader first
// (a second document, undefined aliases, repeated keys and alias bombs are
// refused, its errors wrapped with `decodeContext`), then the node tree with
// aliases and merge keys expanded and every scalar's tag pinned, so that an
// edit of its text keeps its type. A root that is not a mapping (an empty
// file included) gives `notMapping`.
Result<std::unique_ptr<YAMLNode>> readComposeTree(std::string_view bytes, std::string_view decodeContext,
                                    std::string_view notMapping);

// --- node operations (all accept a missing node) ---

YAMLNode* mappingValue(YAMLNode* n, std::string_view key);
const YAMLNode* mappingValue(const YAMLNode* n, std::string_view key);
bool hasMappingKey(const YAMLNode* n, std::string_view key);
// The trimmed text of a scalar, empty for anything else.
std::string scalarValue(const YAMLNode* n);
void deleteMappingValue(YAMLNode* n, std::string_view key);
// Replaces the first such pair's value, or appends the pair.
void setMappingValue(YAMLNode* n, std::string_view key, std::unique_ptr<YAMLNode> value);
void setScalarMappingValue(YAMLNode* n, std::string_view key, std::string text);
bool isNullScalar(const YAMLNode& n);
// A list or mapping with content, or a scalar with trimmed text that is not
// null and not exactly "false".
bool nodeNonEmpty(const YAMLNode* n);
// Drops the keys of the mapping outside `allowed` (and not "x-") whose value
// is empty; returns the first such key that is set, "" when none.
std::string dropUnlistedKeys(YAMLNode* map, const KeySet& allowed);
// Removes every key beginning with "x-".
void deleteExtensionKeys(YAMLNode* map);

// --- allow-lists ---

// The environment the VRA runtime gives a Compose project.
const KeySet& runtimeVariables();
// Service keys that may reach Docker: the ones the rules check or rewrite and
// settings that give a container nothing of the host.
const KeySet& allowedServiceKeys();
const KeySet& allowedTopLevelKeys();
const KeySet& allowedVolumeKeys();
const KeySet& allowedNetworkKeys();

// --- variables ---

struct VariableExpression {
  std::string name;
  std::string fallback;
  bool hasFallback = false;
};

// The text between "${" and "}": a name (ASCII letters, digits, "_", not
// starting with a digit), then nothing, ":-" or "-" and a fallback.
Result<VariableExpression> parseVariableExpression(std::string_view expr);
bool isVariableNameChar(char c);

struct VariableReference {
  bool braced = false;
  std::string_view text;  // the whole reference as written
  VariableExpression expr;  // braced: parsed; short: the name only
};

// The replacement text of one reference, or the error that ends the scan.
using ReferenceHandler = std::function<Result<std::string>(const VariableReference&)>;

// The error a scan ends with: for a "${" without "}" (`expression` null) or
// for an expression that does not parse (its error).
using ScanFailure = std::function<Error(const Error* expression)>;

// Scans `text` left to right: "$$" is copied, "${…}" and "$name" go to the
// handler, any other "$" is copied.
Result<std::string> replaceVariables(std::string_view text, const ScanFailure& failure, const ReferenceHandler& handle);

// Where a scalar stands: "compose.services.web.environment[0]". Rendered only
// when a rule needs it (an error), so a deep file with long keys costs
// nothing until then.
class NodePath {
 public:
  explicit NodePath(std::string_view root) : root_(root) {}
  NodePath(const NodePath* parent, const std::string* key) : parent_(parent), key_(key) {}
  NodePath(const NodePath* parent, size_t index) : parent_(parent), index_(index) {}
  std::string str() const;

 private:
  const NodePath* parent_ = nullptr;
  std::string_view root_;
  const std::string* key_ = nullptr;
  size_t index_ = 0;
};

// The runtime pass over one scalar: references to runtime variables stay
// (with their fallbacks), a name of `fixed` becomes its value, any other name
// its fallback (a fallback holding "$", of any name, fails with "<path> uses
// a nested fallback for <name>"), or fails with "<path> uses unknown Compose variable <name>"
// ("$<name>" for a short reference). "<path> contains an unterminated Compose
// variable"; an expression error is wrapped with the path.
using FixedValues = std::map<std::string, std::string, std::less<>>;
Result<std::string> sanitizeRuntimeVariables(std::string_view text, const NodePath& path, const FixedValues& fixed);

using ScalarRewrite = std::function<Result<std::string>(std::string_view text, const NodePath& path)>;

// Sends every scalar below `n` that is not null, mapping keys included (under
// their mapping's path), through `rewrite` and stores the result. With
// `refuseRepeatedKeys`, two keys of one mapping that read alike afterwards
// fail with "<path> repeats the key <quoted>": a check would read one and
// Docker the other.
Status rewriteScalars(YAMLNode* n, const NodePath& path, const ScalarRewrite& rewrite, bool refuseRepeatedKeys);

// --- volumes ---

bool dockerSocketTarget(std::string_view path);
// A bare Docker volume name.
bool namedVolume(std::string_view source);
// "${VORNA_DATA_DIR}", or it followed by "/" and a path that never climbs
// (`cleaned`: judged after lexical cleaning, else any ".." is refused).
bool dataDirSource(std::string_view source, bool cleaned);

struct VolumeParts {
  std::string source, target;
  size_t pieces = 0;  // ":"-separated pieces of the item
};
// Source and target of a short volume item; a Windows drive letter stays
// with its path. Empty parts for a one-piece item (an anonymous volume).
VolumeParts shortVolumeParts(std::string_view text);


// --- ports and services ---

// A decimal port 1..65535, digits only.
std::optional<int> portNumber(std::string_view text);
// The items of a service's `ports` or `expose`: none when absent or null, a
// scalar as one item; any other node fails with "<prefix> main service <key>
// must be a list or scalar".
Result<std::vector<const YAMLNode*>> portItems(std::string_view prefix, const YAMLNode* service, std::string_view key);
// The main service's port list: one mapping of target, "${VORNA_PORT}" and tcp.
std::unique_ptr<YAMLNode> primaryPortNode(int port);

// Service rules; `prefix` begins every message ("CasaOS", "1Panel").
// build, then a non-empty image, then privileged mode (also a value that
// Compose would still fill in: ${VORNA_BASE_PATH:-true} is true for a port
// application).
Status checkImageAndPrivileges(std::string_view prefix, const std::string& service, const YAMLNode* svc);
// Each key that is set: "<prefix> service <name> uses unsupported field <key>".
Status refuseFields(std::string_view prefix, const std::string& service, const YAMLNode* svc,
                    std::initializer_list<std::string_view> keys);
// network_mode (only bridge, which is removed), then pid, ipc and userns_mode
// (none; an empty one is removed).
Status checkNamespaces(std::string_view prefix, const std::string& service, YAMLNode* svc);
// A list whose entries only take privileges away (no-new-privileges).
Status validateSecurityOptions(std::string_view prefix, const std::string& service, const YAMLNode* options);
// Host devices reserved through deploy, the settings that hand a container
// devices, kernel settings, groups, another runtime or host namespaces, and
// every key outside the allow-list; empty ones are dropped.
Status checkHostKeys(std::string_view prefix, const std::string& service, YAMLNode* svc);

// Top-level `volumes` or `networks`: a mapping whose entries are null or
// mappings with only `allowed` keys (empty others are dropped). Messages:
// "<prefix> top-level <section> must be a mapping", "<prefix> <label> <name>
// must be a mapping", "<prefix> <label> <name> uses unsupported field <key>".
Status checkTopLevelSection(YAMLNode* top, std::string_view section, std::string_view prefix, std::string_view label,
                            const KeySet& allowed);

}  // namespace vorna::catalogs::compose
