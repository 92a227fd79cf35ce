/*
 * Turns manifest JSON bytes into a validated Manifest, and a Manifest back into JSON.
 * ParseManifest (and LoadManifest, which reads a file first) accepts exactly one JSON value. It
 * decodes that value object by object through StrictObject, passing each object's accepted key
 * list. It then calls normalize to trim, lowercase and slash-convert values, and only after that
 * runs Validate, whose checks assume that normalized form. Validate checks top-level fields in
 * order, then the wizard, store, argument-template and path-reference steps in the anonymous
 * namespace, and returns the first failure. manifestJSON writes the same key names, and the
 * architecture and store-default helpers work on parsed manifests.
 */
#include "vra/manifest.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "vra/strict_json.h"
#include "vra/wizard.h"

namespace vorna::vra {
namespace {

// Compiled once on first use and only read afterwards (RE2 is thread-safe).
struct Patterns {
  // Major.minor.patch with no leading zeros (except a lone 0), then an optional -pre-release and
  // an optional +build suffix; for example 1.0.0-rc.1+b7 matches, 01.0.0 does not.
  RE2 semver{R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)"};
  // One lower-case letter or digit followed by at most 31 more characters, so 32 at most; slashes
  // are allowed so forms like linux/arm64 pass.
  RE2 architecture{"^[a-z0-9][a-z0-9._/-]{0,31}$"};
  RE2 wizardField{std::string(kWizardFieldPattern)};
  RE2 envKey{std::string(kEnvKeyPattern)};
  // Exactly 64 lower-case hex digits; upper-case hex is rejected.
  RE2 sha256Hex{"^[a-f0-9]{64}$"};
};

// The function-local static is built once on the first call, so each RE2 is compiled once per
// process.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 5> kIconExtensions = {".png", ".jpg", ".jpeg", ".webp", ".svg"};
// Exact, case-sensitive names that wizard env bindings may not set; see validateWizardEnvironment.
constexpr std::array<std::string_view, 15> kReservedEnvironmentNames = {
    "PATH", "HOME", "PWD", "USER", "LOGNAME", "SHELL", "TERM", "HOSTNAME",
    "DISPLAY", "TMPDIR", "TMP", "TEMP", "LANG", "LANGUAGE", "LC_ALL"};
// Any env key starting with one of these prefixes is rejected as well, so LC_TIME fails even
// though only LC_ALL is listed by name.
constexpr std::array<std::string_view, 5> kReservedEnvironmentPrefixes = {"VORNA_", "COMPOSE_", "DOCKER_", "LC_",
                                                                         "XDG_"};
constexpr std::array<std::string_view, 14> kReservedWizardFieldNames = {
    "schema", "id", "version", "name", "description", "runtime", "web",
    "native", "docker", "wizard", "install", "config", "bindings", "fields"};
// The only ${...} variables, other than field.* references, that native arguments may use;
// validateArgumentTemplate looks them up here.
constexpr std::array<std::string_view, 10> kRuntimeVariableNames = {
    "VORNA_APP_ID", "VORNA_APP_VERSION", "VORNA_APP_ROOT", "VORNA_DATA_DIR", "VORNA_VAR_DIR",
    "VORNA_RUN_DIR", "VORNA_LOG_DIR", "VORNA_SOCKET", "VORNA_PORT", "VORNA_BASE_PATH"};

// Linear, exact, case-sensitive lookup; the tables are small enough that ordering does not matter.
template <size_t N>
bool inTable(const std::array<std::string_view, N>& t, std::string_view s) {
  return std::find(t.begin(), t.end(), s) != t.end();
}

// Requires the whole string to match, not a substring; the string_view is passed as a StringPiece
// by pointer and length.
bool full(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

// Trims and turns backslashes into forward slashes, so " bin\app " becomes "bin/app" before
// validation.
std::string normalizeRelativePath(std::string_view p) { return replaceAll(trimSpace(p), "\\", "/"); }

// ---- decoding ----

Status decodeWeb(const Json& j, WebSpec& w) {
  StrictObject o(j, "web");
  // Passes the full list of keys this object may carry before any field is read.
  if (auto st = o.check({"listen", "preferredPort", "openPath", "healthPath", "openMode"}); !st) return st;
  // Every read in the braced list runs before the loop checks any status, so all fields are
  // attempted and the first failing status in list order is returned.
  for (auto st : {o.str("listen", w.listen), o.integer("preferredPort", w.preferredPort),
                  o.str("openPath", w.openPath), o.str("healthPath", w.healthPath), o.str("openMode", w.openMode)})
    if (!st) return st;
  return {};
}

// where is the label StrictObject uses for this object, such as wizard.bindings.native.
Status decodeEnvironment(const Json& j, std::string where, WizardEnvironmentSpec& e) {
  StrictObject o(j, where);
  if (auto st = o.check({"env"}); !st) return st;
  return o.strMap("env", e.env);
}

Status decodeWizard(const Json& j, WizardSpec& w) {
  StrictObject o(j, "wizard");
  if (auto st = o.check({"install", "config", "bindings"}); !st) return st;
  if (auto st = o.str("install", w.install); !st) return st;
  if (auto st = o.str("config", w.config); !st) return st;
  // bindings is optional; w.bindings stays empty unless the object is present and decodes without
  // error.
  if (const Json* b = o.get("bindings")) {
    WizardBindings bind;
    StrictObject bo(*b, "wizard.bindings");
    if (auto st = bo.check({"preferredPort", "native", "docker"}); !st) return st;
    if (auto st = bo.str("preferredPort", bind.preferredPort); !st) return st;
    if (const Json* n = bo.get("native")) {
      // The optional is emplaced before decoding so decodeEnvironment can fill it in place; on
      // failure the local bind is discarded with it.
      bind.native.emplace();
      if (auto st = decodeEnvironment(*n, "wizard.bindings.native", *bind.native); !st) return st;
    }
    if (const Json* d = bo.get("docker")) {
      bind.docker.emplace();
      if (auto st = decodeEnvironment(*d, "wizard.bindings.docker", *bind.docker); !st) return st;
    }
    w.bindings = std::move(bind);
  }
  return {};
}

// Sub-objects are decoded into locals and moved into m only on success; on failure the caller
// discards m anyway.
Status decodeManifest(const Json& j, Manifest& m) {
  // An empty label marks the root object.
  StrictObject o(j, "");
  if (auto st = o.check({"schema", "id", "version", "name", "description", "architectures", "icon", "runtime", "web",
                         "native", "docker", "wizard", "store"});
      !st)
    return st;
  for (auto st : {o.integer("schema", m.schema), o.str("id", m.id), o.str("version", m.version),
                  o.str("name", m.name), o.str("description", m.description),
                  o.strList("architectures", m.architectures), o.str("icon", m.icon), o.str("runtime", m.runtime)})
    if (!st) return st;
  // A missing web object leaves m.web at its defaults; normalize later sets its empty paths to
  // "/".
  if (const Json* w = o.get("web"))
    if (auto st = decodeWeb(*w, m.web); !st) return st;
  if (const Json* n = o.get("native")) {
    NativeSpec ns;
    StrictObject no(*n, "native");
    if (auto st = no.check({"executable", "args", "workingDir"}); !st) return st;
    for (auto st : {no.str("executable", ns.executable), no.strList("args", ns.args),
                    no.str("workingDir", ns.workingDir)})
      if (!st) return st;
    m.native = std::move(ns);
  }
  if (const Json* d = o.get("docker")) {
    DockerSpec ds;
    StrictObject dob(*d, "docker");
    if (auto st = dob.check({"compose"}); !st) return st;
    if (auto st = dob.str("compose", ds.compose); !st) return st;
    m.docker = std::move(ds);
  }
  if (const Json* w = o.get("wizard")) {
    WizardSpec ws;
    if (auto st = decodeWizard(*w, ws); !st) return st;
    m.wizard = std::move(ws);
  }
  if (const Json* s = o.get("store")) {
    StoreSpec ss;
    StrictObject so(*s, "store");
    if (auto st = so.check({"category", "author", "developer", "introduction", "summary"}); !st) return st;
    for (auto st : {so.str("category", ss.category), so.str("author", ss.author), so.str("developer", ss.developer),
                    so.str("introduction", ss.introduction), so.str("summary", ss.summary)})
      if (!st) return st;
    m.store = std::move(ss);
  }
  return {};
}

// ---- validation steps ----

Status validateFieldReference(std::string_view label, std::string_view value) {
  // The value must be a single ${field.<name>} reference, optionally surrounded by spaces, with
  // nothing else around it.
  auto [name, ok] = wizardFieldName(value);
  if (!ok) return fail(fmt::format("{} must be exactly ${{field.<name>}}", label));
  if (isReservedWizardFieldName(name)) return fail(fmt::format("{} references a reserved field name {}", label, quote(name)));
  return {};
}

// Each env entry needs a key matching kEnvKeyPattern, a key that is neither a reserved name nor
// under a reserved prefix, and a value that is exactly one non-reserved field reference; the first
// failure stops the loop.
Status validateWizardEnvironment(std::string_view kind, const WizardEnvironmentSpec& spec) {
  for (const auto& [key, value] : spec.env) {
    if (!full(patterns().envKey, key))
      return fail(fmt::format("wizard {} env key {} must match {}", kind, quote(key), kEnvKeyPattern));
    bool reserved = inTable(kReservedEnvironmentNames, key);
    for (auto p : kReservedEnvironmentPrefixes) reserved = reserved || hasPrefix(key, p);
    if (reserved) return fail(fmt::format("wizard {} env key {} is reserved", kind, quote(key)));
    // The label embeds kind and key, for example wizard.bindings.docker.env.DB_PASS, so errors
    // point at the exact entry.
    if (auto st = validateFieldReference(fmt::format("wizard.bindings.{}.env.{}", kind, key), value); !st) return st;
  }
  return {};
}

// A manifest without a wizard skips every wizard rule.
Status validateWizard(const Manifest& m) {
  if (!m.wizard) return {};
  const WizardSpec& w = *m.wizard;
  // At least one of install and config must be set, and when install is set they must name
  // different files.
  if (w.install.empty() && w.config.empty()) return fail("wizard must declare install or config");
  if (!w.install.empty() && w.install == w.config) return fail("wizard.install and wizard.config must differ");
  // Pointers to both paths let one loop apply the same rules; empty paths are skipped because
  // either may be absent.
  for (auto [label, value] : {std::pair<std::string_view, const std::string*>{"wizard.install", &w.install},
                              {"wizard.config", &w.config}}) {
    if (value->empty()) continue;
    if (auto st = validatePackageRelativePath(label, *value); !st) return st;
    // The suffix check is case-sensitive, so setup.JSON is rejected.
    if (!hasSuffix(*value, ".json")) return fail(fmt::format("{} must be a .json file", label));
  }
  if (!w.bindings) return {};
  const WizardBindings& b = *w.bindings;
  if (!b.preferredPort.empty()) {
    if (auto st = validateFieldReference("wizard.bindings.preferredPort", b.preferredPort); !st) return st;
    // A preferredPort binding only makes sense when the app listens on a port; socket listening
    // rejects it.
    if (m.web.listen != "port") return fail("wizard preferredPort binding requires web.listen=port");
  }
  // Bindings may target one runtime only, and it must equal m.runtime; for example runtime=docker
  // with a native binding fails.
  if (b.native && b.docker) return fail("wizard bindings cannot target both native and docker");
  if (b.native) {
    if (m.runtime != "native") return fail("native wizard bindings require runtime=native");
    if (auto st = validateWizardEnvironment("native", *b.native); !st) return st;
  }
  if (b.docker) {
    if (m.runtime != "docker") return fail("docker wizard bindings require runtime=docker");
    if (auto st = validateWizardEnvironment("docker", *b.docker); !st) return st;
  }
  return {};
}

// Absent store settings pass; ApplyStoreDefaults can fill them later.
Status validateStore(const Manifest& m) {
  if (!m.store) return {};
  const StoreSpec& s = *m.store;
  struct Row {
    std::string_view label;
    const std::string* value;
    size_t limit;
  };
  // Character limits are 160 for category, author and developer, 16000 for introduction and 4000
  // for summary.
  for (const Row& r : {Row{"store.category", &s.category, 160}, Row{"store.author", &s.author, 160},
                       Row{"store.developer", &s.developer, 160}, Row{"store.introduction", &s.introduction, 16000},
                       Row{"store.summary", &s.summary, 4000}}) {
    // Limits apply to the trimmed text, and blank fields are skipped rather than rejected.
    std::string v = trimSpace(*r.value);
    if (v.empty()) continue;
    if (!validUTF8(v)) return fail(fmt::format("{} must be valid UTF-8", r.label));
    // characterCount counts code points, not bytes, so 160 multi-byte characters still pass the
    // 160 limit.
    if (characterCount(v) > r.limit) return fail(fmt::format("{} must contain at most {} characters", r.label, r.limit));
  }
  // One of store.introduction or description must be non-blank.
  if (trimSpace(s.introduction).empty() && trimSpace(m.description).empty())
    return fail("store.introduction is required when description is empty");
  return {};
}

// True when any native argument contains at least one field name; Validate uses this to require a
// wizard.
bool nativeArgumentsUseWizardFields(const Manifest& m) {
  if (!m.native) return false;
  for (const auto& a : m.native->args)
    if (!fieldNamesInArgument(a).empty()) return true;
  return false;
}

// Only native.args may carry ${field.} references; these path-like fields are listed by label and
// pointer and each is scanned for that prefix.
Status rejectFieldReferencesInPaths(const Manifest& m) {
  std::vector<std::pair<std::string_view, const std::string*>> rows = {
      {"icon", &m.icon}, {"web.openPath", &m.web.openPath}, {"web.healthPath", &m.web.healthPath}};
  if (m.native) {
    rows.push_back({"native.executable", &m.native->executable});
    rows.push_back({"native.workingDir", &m.native->workingDir});
  }
  if (m.docker) rows.push_back({"docker.compose", &m.docker->compose});
  for (auto [label, value] : rows)
    if (contains(*value, "${field.")) return fail(fmt::format("{} cannot contain a wizard field reference", label));
  return {};
}

}  // namespace

// kAppIDPattern by hand: asked on every request of an application's proxy.
bool matchesAppID(std::string_view s) {
  // IDs are 3 to 64 characters, start with a lower-case letter or digit, and continue with those
  // or '.', '_' and '-'; for example "a.b-c" passes and "Ab" fails twice.
  if (s.size() < 3 || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}
bool matchesWizardField(std::string_view s) { return full(patterns().wizardField, s); }
bool matchesSHA256Hex(std::string_view s) { return full(patterns().sha256Hex, s); }
bool isReservedWizardFieldName(std::string_view s) { return inTable(kReservedWizardFieldNames, s); }

std::span<const std::string_view> runtimeVariableNames() { return kRuntimeVariableNames; }

// Counts characters rather than bytes, for the length limits in Validate and validateStore.
size_t characterCount(std::string_view s) {
  size_t n = 0;
  // Each loop pass counts one character, and i moves only through decodeRune, so a multi-byte
  // sequence counts once.
  for (size_t i = 0; i < s.size(); n++) decodeRune(s, i);
  return n;
}

// Valid UTF-8 that also has no embedded NUL byte.
bool validText(std::string_view s) { return validUTF8(s) && s.find('\0') == std::string_view::npos; }

// Returns the field name and true for text of the exact form ${field.<name>} after trimming;
// otherwise an empty name and false.
std::pair<std::string, bool> wizardFieldName(std::string_view text) {
  std::string t = trimSpace(text);
  std::string_view v = t;
  // "${field." is 8 characters and "}" is 1, so 9 is the shortest possible reference.
  if (!hasPrefix(v, "${field.") || !hasSuffix(v, "}") || v.size() < 9) return {"", false};
  // For "${field.port}" (13 characters) this takes 4 characters starting at offset 8, giving
  // "port".
  std::string name(v.substr(8, v.size() - 9));
  if (!matchesWizardField(name)) return {"", false};
  return {name, true};
}

// Checks that a path names something inside the package: non-empty, no NUL, not absolute, no drive
// or scheme colon, no .. segment, and already in clean form.
Status validatePackageRelativePath(std::string_view label, std::string_view value) {
  if (value.empty()) return fail(fmt::format("{} is required", label));
  if (value.find('\0') != std::string_view::npos) return fail(fmt::format("{} contains an invalid character", label));
  // Backslashes are treated as separators here so Windows-style input is checked the same way;
  // callers keep the original value.
  std::string v = replaceAll(value, "\\", "/");
  if (contains(v, ":") || hasPrefix(v, "/")) return fail(fmt::format("{} must be package-relative", label));
  // Any .. segment is rejected outright, even one that cleanPath could resolve inside the package.
  for (const auto& e : split(v, "/"))
    if (e == "..") return fail(fmt::format("{} cannot contain ..", label));
  std::string clean = cleanPath(v);
  // A path that cleans to "." names the package root itself, not a file within it.
  if (clean == ".") return fail(fmt::format("{} must stay inside the package", label));
  // Any path that cleanPath would rewrite is refused, so only the canonical spelling is accepted.
  if (clean != v) return fail(fmt::format("{} must be a clean relative path", label));
  return {};
}

// An HTTP path must be absolute, must not be a full URL, must not contain CR or LF, and must have
// no .. segment; for example "/a/../b" fails.
Status validateHTTPPath(std::string_view label, std::string_view value) {
  if (!hasPrefix(value, "/")) return fail(fmt::format("{} must start with /", label));
  if (contains(value, "://") || contains(value, "\r") || contains(value, "\n"))
    return fail(fmt::format("{} must be an HTTP path", label));
  for (const auto& e : split(value, "/"))
    if (e == "..") return fail(fmt::format("{} cannot contain ..", label));
  return {};
}

// index is 1-based and appears only in error messages. Each ${...} in arg must be a valid,
// non-reserved field reference or a name from kRuntimeVariableNames.
Status validateArgumentTemplate(size_t index, std::string_view arg) {
  size_t pos = 0;
  for (;;) {
    size_t open = arg.find("${", pos);
    if (open == std::string_view::npos) return {};
    // The search for '}' starts after "${", so "${}" gives an empty body, which then fails the
    // runtime-name lookup.
    size_t close = arg.find('}', open + 2);
    if (close == std::string_view::npos)
      return fail(fmt::format("native argument {} contains an unterminated variable", index));
    std::string_view body = arg.substr(open + 2, close - open - 2);
    // The body is wrapped back into ${...} so wizardFieldName applies the same rules as for env
    // bindings.
    if (hasPrefix(body, "field.")) {
      auto [name, ok] = wizardFieldName("${" + std::string(body) + "}");
      if (!ok) return fail(fmt::format("native argument {} uses an invalid field reference ${{{}}}", index, body));
      if (isReservedWizardFieldName(name))
        return fail(fmt::format("native argument {} references a reserved field name {}", index, quote(name)));
    } else if (!inTable(kRuntimeVariableNames, body)) {
      return fail(fmt::format("native argument {} uses unsupported variable {}", index, body));
    }
    // The scan resumes after the closing brace, so "--a=${VORNA_PORT}:${field.x}" checks both
    // variables in turn.
    pos = close + 1;
  }
}

// Stricter than validatePackageRelativePath: backslashes are rejected instead of converted, and on
// success the input is returned unchanged.
Result<std::string> CleanPackagePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("package path contains NUL");
  if (contains(path, "\\")) return fail("package path must use forward slashes");
  // The error is rewrapped so the Result carries the same message.
  if (auto st = validatePackageRelativePath("package path", path); !st) return fail(st.error());
  return std::string(path);
}

// Must run before Validate, which compares against lower-case, trimmed values; for example runtime
// " Docker" becomes "docker".
void Manifest::normalize() {
  id = trimSpace(id);
  version = trimSpace(version);
  name = trimSpace(name);
  description = trimSpace(description);
  // Deduplicates and sorts architectures after mapping aliases, so ["aarch64","arm64"] becomes
  // ["arm64"].
  architectures = NormalizeArchitectures(architectures);
  icon = normalizeRelativePath(icon);
  runtime = toLower(trimSpace(runtime));
  web.listen = toLower(trimSpace(web.listen));
  web.openMode = toLower(trimSpace(web.openMode));
  web.openPath = trimSpace(web.openPath);
  // An absent or blank path defaults to "/" so validateHTTPPath still passes.
  if (web.openPath.empty()) web.openPath = "/";
  web.healthPath = trimSpace(web.healthPath);
  if (web.healthPath.empty()) web.healthPath = "/";
  if (native) {
    native->executable = normalizeRelativePath(native->executable);
    native->workingDir = normalizeRelativePath(native->workingDir);
    for (auto& a : native->args) a = trimSpace(a);
  }
  if (docker) docker->compose = normalizeRelativePath(docker->compose);
  if (wizard) {
    wizard->install = normalizeRelativePath(wizard->install);
    wizard->config = normalizeRelativePath(wizard->config);
  }
}

// Returns the first failed rule; the checks assume normalize has already run.
Status Manifest::Validate() const {
  if (schema != 1) return fail(fmt::format("unsupported schema {}", schema));
  if (!matchesAppID(id)) return fail(fmt::format("id must match {}", kAppIDPattern));
  // The version must match the semver pattern exactly; surrounding spaces were removed by
  // normalize.
  if (!full(patterns().semver, version)) return fail("version must be Semantic Versioning 2.0.0");
  if (name.empty()) return fail("name is required");
  if (!validUTF8(name) || characterCount(name) > 80)
    return fail("name must contain at most 80 valid Unicode characters");
  if (characterCount(description) > 500) return fail("description must contain at most 500 characters");
  for (const auto& a : architectures)
    if (!full(patterns().architecture, a)) return fail(fmt::format("invalid architecture {}", quote(a)));
  if (!icon.empty()) {
    if (auto st = validatePackageRelativePath("icon", icon); !st) return st;
    // The extension comes from the last path segment only, so a dot in a directory name is
    // ignored; "img.d/logo.PNG" yields ".png" after lowercasing.
    std::string base = icon.substr(icon.rfind('/') == std::string::npos ? 0 : icon.rfind('/') + 1);
    size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : toLower(base.substr(dot));
    if (!inTable(kIconExtensions, ext)) return fail("icon must use png, jpg, jpeg, webp, or svg");
  }
  // Exactly one runtime section must be present, and it must match runtime.
  if (runtime == "docker") {
    if (!docker) return fail("docker runtime requires docker settings");
    if (native) return fail("docker runtime cannot contain native settings");
  } else if (runtime == "native") {
    if (!native) return fail("native runtime requires native settings");
    if (docker) return fail("native runtime cannot contain docker settings");
  } else {
    return fail("runtime must be native or docker");
  }
  // Port listening takes preferredPort in 0..65535 and socket listening requires it to be 0.
  if (web.listen == "port") {
    if (web.preferredPort < 0 || web.preferredPort > 65535) return fail("preferredPort must be between 1 and 65535");
  } else if (web.listen == "socket") {
    if (web.preferredPort != 0) return fail("preferredPort is only valid for port listening");
  } else {
    return fail("web.listen must be socket or port");
  }
  if (auto st = validateHTTPPath("web.openPath", web.openPath); !st) return st;
  if (auto st = validateHTTPPath("web.healthPath", web.healthPath); !st) return st;
  if (!web.openMode.empty() && web.openMode != "in-app" && web.openMode != "new-tab")
    return fail("web.openMode must be in-app or new-tab");
  if (native) {
    if (native->executable.empty()) return fail("native.executable is required");
    if (auto st = validatePackageRelativePath("native.executable", native->executable); !st) return st;
    // "." is allowed explicitly because validatePackageRelativePath rejects a path that cleans to
    // ".".
    if (!native->workingDir.empty() && native->workingDir != ".")
      if (auto st = validatePackageRelativePath("native.workingDir", native->workingDir); !st) return st;
    // At most 256 arguments, none containing NUL.
    if (native->args.size() > 256) return fail("native.args contains too many entries");
    for (const auto& a : native->args)
      if (a.find('\0') != std::string::npos) return fail("native.args cannot contain NUL");
  }
  if (docker) {
    if (docker->compose.empty()) return fail("docker.compose is required");
    if (auto st = validatePackageRelativePath("docker.compose", docker->compose); !st) return st;
  }
  // Wizard and store rules run after the structural checks, so they can rely on runtime and
  // web.listen being valid.
  if (auto st = validateWizard(*this); !st) return st;
  if (auto st = validateStore(*this); !st) return st;
  // Argument templates are numbered from 1 in error messages.
  if (native)
    for (size_t i = 0; i < native->args.size(); i++)
      if (auto st = validateArgumentTemplate(i + 1, native->args[i]); !st) return st;
  // Field references in arguments need a wizard, because fields come only from the wizard.
  if (!wizard && nativeArgumentsUseWizardFields(*this))
    return fail("native.args field references require wizard.install or wizard.config");
  // The last check; its status is the result when every earlier rule passed.
  return rejectFieldReferencesInPaths(*this);
}

// For a validated manifest at least one wizard file is set, so the final branch means config only.
std::string Manifest::WizardSummary() const {
  if (!wizard) return "none";
  if (!wizard->install.empty() && !wizard->config.empty()) return "install+config";
  if (!wizard->install.empty()) return "install";
  return "config";
}

// Order matters: decode the single value, normalize, then Validate.
Result<Manifest> ParseManifest(std::string_view bytes) {
  auto first = parseFirstJSONValue(bytes);
  if (!first) return fail(first.error().wrap("decode manifest"));
  // A second JSON value and other trailing bytes get distinct messages.
  if (first->trailing == JSONTrailing::kValue) return fail("manifest contains more than one JSON value");
  if (first->trailing == JSONTrailing::kData) return fail("decode manifest trailing data: " + first->trailingError);
  Manifest m;
  // Decoding errors are wrapped with "decode manifest", but validation errors are returned as they
  // are.
  if (auto st = decodeManifest(first->value, m); !st) return fail(st.error().wrap("decode manifest"));
  m.normalize();
  if (auto st = m.Validate(); !st) return fail(st.error());
  return m;
}

// Reads the whole file and parses it; read errors pass through unchanged.
Result<Manifest> LoadManifest(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error());
  return ParseManifest(*bytes);
}

// Writes the same key names decodeManifest accepts and omits empty optional values, so a parsed
// manifest can be decoded again.
Json manifestJSON(const Manifest& m) {
  Json j = Json::object();
  j["schema"] = m.schema;
  j["id"] = m.id;
  j["version"] = m.version;
  j["name"] = m.name;
  if (!m.description.empty()) j["description"] = m.description;
  if (!m.architectures.empty()) j["architectures"] = m.architectures;
  if (!m.icon.empty()) j["icon"] = m.icon;
  j["runtime"] = m.runtime;
  Json web = Json::object();
  web["listen"] = m.web.listen;
  // A preferredPort of 0 is left out, matching the socket-listening rule in Validate.
  if (m.web.preferredPort != 0) web["preferredPort"] = m.web.preferredPort;
  if (!m.web.openPath.empty()) web["openPath"] = m.web.openPath;
  if (!m.web.healthPath.empty()) web["healthPath"] = m.web.healthPath;
  if (!m.web.openMode.empty()) web["openMode"] = m.web.openMode;
  j["web"] = std::move(web);
  if (m.native) {
    Json n = Json::object();
    n["executable"] = m.native->executable;
    if (!m.native->args.empty()) n["args"] = m.native->args;
    if (!m.native->workingDir.empty()) n["workingDir"] = m.native->workingDir;
    j["native"] = std::move(n);
  }
  if (m.docker) j["docker"] = Json{{"compose", m.docker->compose}};
  if (m.wizard) {
    Json w = Json::object();
    if (!m.wizard->install.empty()) w["install"] = m.wizard->install;
    if (!m.wizard->config.empty()) w["config"] = m.wizard->config;
    if (m.wizard->bindings) {
      const WizardBindings& b = *m.wizard->bindings;
      Json bj = Json::object();
      if (!b.preferredPort.empty()) bj["preferredPort"] = b.preferredPort;
      // Both binding targets go through one loop via pointers to their optionals; absent ones are
      // skipped, and an empty env still yields an empty object.
      for (auto [key, env] : {std::pair<const char*, const std::optional<WizardEnvironmentSpec>*>{"native", &b.native},
                              {"docker", &b.docker}}) {
        if (!*env) continue;
        Json e = Json::object();
        if (!(*env)->env.empty()) {
          Json vars = Json::object();
          for (const auto& [k, v] : (*env)->env) vars[k] = v;
          e["env"] = std::move(vars);
        }
        bj[key] = std::move(e);
      }
      w["bindings"] = std::move(bj);
    }
    j["wizard"] = std::move(w);
  }
  if (m.store) {
    Json s = Json::object();
    // Category, author and developer are always written, even when empty, unlike the optional
    // introduction and summary.
    s["category"] = m.store->category;
    s["author"] = m.store->author;
    s["developer"] = m.store->developer;
    if (!m.store->introduction.empty()) s["introduction"] = m.store->introduction;
    if (!m.store->summary.empty()) s["summary"] = m.store->summary;
    j["store"] = std::move(s);
  }
  return j;
}

// Maps a name to its canonical architecture after trimming and lowercasing, for example " AArch64
// " to "arm64"; unknown names are returned lowercased rather than rejected.
std::string NormalizeArchitecture(std::string_view name) {
  std::string n = toLower(trimSpace(name));
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kAliases = {
      {"386", {"386", "i386", "i686", "linux/386"}},
      {"arm", {"arm", "armhf", "armv6", "armv7", "armv7l", "linux/arm", "linux/arm/v6", "linux/arm/v7"}},
      {"amd64", {"amd64", "x86-64", "x86_64", "linux/amd64"}},
      {"arm64", {"arm64", "aarch64", "arm64v8", "linux/arm64", "linux/arm64/v8"}},
  };
  // The first alias group containing n wins; each group lists its own canonical name.
  for (const auto& [result, aliases] : kAliases)
    if (std::find(aliases.begin(), aliases.end(), n) != aliases.end()) return std::string(result);
  return n;
}

// Normalizes each name, drops empty results, and returns them sorted with duplicates removed, as
// std::set orders strings.
std::vector<std::string> NormalizeArchitectures(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const auto& n : names) {
    std::string a = NormalizeArchitecture(n);
    if (!a.empty()) set.insert(a);
  }
  return {set.begin(), set.end()};
}

// Returns true with an empty message when the device fits; otherwise false and a localized
// message.
std::pair<bool, std::string> CheckArchitecture(const std::vector<std::string>& declared, std::string_view device) {
  // An empty declared list means the app runs on any architecture.
  if (declared.empty()) return {true, ""};
  std::string dev = NormalizeArchitecture(device);
  for (const auto& d : declared)
    if (NormalizeArchitecture(d) == dev) return {true, ""};
  // Both device and declared entries are normalized before comparing, so "x86_64" matches a
  // declared "amd64".
  auto list = NormalizeArchitectures(declared);
  // Every declared entry was blank, so a different fixed message is used instead of listing
  // architectures.
  if (list.empty()) return {false, "应用声明了无效的架构范围"};
  return {false, fmt::format("当前设备架构为 {}，应用仅支持 {}", dev, join(list, " / "))};
}

// Takes the manifest by value and returns it with blank store fields filled, along with the names
// of the fields it filled in fill order ("store" first if the object was created).
std::pair<Manifest, std::vector<std::string>> ApplyStoreDefaults(Manifest m) {
  std::vector<std::string> filled;
  if (!m.store) {
    m.store.emplace();
    filled.push_back("store");
  }
  StoreSpec& s = *m.store;
  auto blank = [](const std::string& v) { return trimSpace(v).empty(); };
  // The developer and introduction fallback is the trimmed name, or the id when the name is blank.
  std::string fallbackName = blank(m.name) ? m.id : trimSpace(m.name);
  // Fixed placeholders are used for category and author.
  if (blank(s.category)) {
    s.category = "未分类";
    filled.push_back("category");
  }
  if (blank(s.author)) {
    s.author = "Vorna";
    filled.push_back("author");
  }
  if (blank(s.developer)) {
    s.developer = fallbackName;
    filled.push_back("developer");
  }
  // The introduction is filled only when the description is blank as well, which satisfies the
  // rule that validateStore enforces.
  if (blank(s.introduction) && blank(m.description)) {
    s.introduction = fallbackName;
    filled.push_back("introduction");
  }
  return {std::move(m), std::move(filled)};
}

}  // namespace vorna::vra
