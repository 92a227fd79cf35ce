/*
 * Works out, before an application runs, which Docker Compose variables have a value the package
 * can rely on. parseComposeDotEnv reads a .env file, and loadComposeVariables combines the .env
 * files Compose might read with the wizard-bound and run-time names. interpolateCompose then uses
 * the resulting map to split a Compose string into literal text, unknown references and Vorna
 * folder references. Whenever Compose versions could read a line differently, the variable is
 * marked kUnknown instead of getting a guessed value. withoutComposeDotEnvNames drops environment
 * entries whose names the map holds.
 */
#include "vra/compose_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "vra/manifest.h"

namespace vorna::vra {
namespace {

// Only ASCII letters and underscore may start a name; digits may follow.
bool envNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool envNameChar(char c) { return envNameStart(c) || (c >= '0' && c <= '9'); }
// .env names may hold "." and "-"; such a name cannot be interpolated.
bool dotEnvNameChar(char c) { return envNameChar(c) || c == '.' || c == '-'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && blank(s[i])) i++;
  return s.substr(i);
}

// What may follow a closing quote: nothing, or blanks and a comment.
bool onlyComment(std::string_view tail) {
  // For example `"a" # note` passes, while `"a"b` does not.
  if (tail.empty()) return true;
  if (!blank(tail[0])) return false;
  tail = skipBlanks(tail);
  return tail.empty() || tail[0] == '#';
}

// Compose's own settings, which Compose also takes from .env: which files it
// reads, the project name, the engine it talks to.
bool composeSettingName(std::string_view name) { return hasPrefix(name, "COMPOSE_") || hasPrefix(name, "DOCKER_"); }

// These six run-time names get kVornaPath in loadComposeVariables; every other run-time name gets
// kUnknown.
bool vornaFolderVariable(std::string_view name) {
  return name == "VORNA_APP_ROOT" || name == "VORNA_DATA_DIR" || name == "VORNA_VAR_DIR" || name == "VORNA_RUN_DIR" ||
         name == "VORNA_LOG_DIR" || name == "VORNA_SOCKET";
}

struct DotEnvFile {
  // True only when the file existed and parsed; a missing file leaves it false with no variables.
  bool present = false;
  std::map<std::string, ComposeVariable> vars;
};

// lstat makes a .env that is a link fail as not a regular file, and ENOTDIR covers a path whose
// folder part is not a folder. The size is checked before reading, so an oversized file is never
// loaded.
Result<DotEnvFile> readDotEnv(const std::string& path) {
  DotEnvFile out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return fail(sysError("read Docker Compose .env file"));
  }
  if (!S_ISREG(st.st_mode)) return fail("Docker Compose .env file is not a regular file");
  if (st.st_size > off_t(kMaxComposeDotEnvBytes))
    return fail(fmt::format("Docker Compose .env file is larger than {} bytes", kMaxComposeDotEnvBytes));
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error().wrap("read Docker Compose .env file"));
  auto vars = parseComposeDotEnv(*bytes);
  if (!vars) return fail(vars.error());
  out.present = true;
  out.vars = std::move(*vars);
  return out;
}

}  // namespace

Result<std::map<std::string, ComposeVariable>> parseComposeDotEnv(std::string_view text) {
  // Checked here too for callers that pass text directly.
  if (text.size() > kMaxComposeDotEnvBytes)
    return fail(fmt::format("Docker Compose .env file is larger than {} bytes", kMaxComposeDotEnvBytes));
  std::map<std::string, ComposeVariable> out;
  size_t pos = 0, lineNo = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    lineNo++;
    // CRLF line ends are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = skipBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    // "export" is stripped only when a blank follows, so "exportX=1" assigns a variable named
    // exportX.
    if (hasPrefix(line, "export") && line.size() > 6 && blank(line[6])) line = skipBlanks(line.substr(6));
    size_t n = 0;
    while (n < line.size() && dotEnvNameChar(line[n])) n++;
    auto notAssignment = [&] { return fail(fmt::format("Docker Compose .env file line {} is not NAME=value", lineNo)); };
    // Names may contain "." and "-" but must start with a letter or underscore. "A B=1" fails
    // because "B=1" follows the name instead of "=".
    if (n == 0 || !envNameStart(line[0])) return notAssignment();
    std::string name(line.substr(0, n));
    std::string_view rest = skipBlanks(line.substr(n));
    ComposeVariable v;
    if (rest.empty()) {
      // A bare name takes its value from the environment.
      v.kind = ComposeVariable::kUnknown;
    } else if (rest[0] != '=') {
      return notAssignment();
    } else {
      rest = skipBlanks(rest.substr(1));
      v.kind = ComposeVariable::kKnown;
      if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
        char q = rest[0];
        // Inside double quotes a backslash skips the next character. So `A="x\"y"` ends at the
        // last quote with value x\"y, which the check below then marks unknown.
        size_t i = 1;
        while (i < rest.size() && rest[i] != q) i += (q == '"' && rest[i] == '\\') ? 2 : 1;
        // A quoted value must close on its own line; multi-line values are refused.
        if (i >= rest.size())
          return fail(fmt::format("Docker Compose .env file line {} has a quoted value that does not end on its line",
                                  lineNo));
        v.value = std::string(rest.substr(1, i - 1));
        // Escapes and references inside double quotes, and text after the
        // closing quote, are read differently by Compose versions.
        if (!onlyComment(rest.substr(i + 1)) ||
            (q == '"' && v.value.find_first_of("\\$") != std::string::npos))
          v.kind = ComposeVariable::kUnknown;
      } else {
        size_t cut = rest.size();
        // A # starts a comment only after a blank: `A=a #c` gives "a", while `A=a#b` keeps "a#b"
        // and is then marked unknown.
        for (size_t i = 1; i < rest.size(); i++)
          if (rest[i] == '#' && blank(rest[i - 1])) {
            cut = i;
            break;
          }
        std::string_view value = rest.substr(0, cut);
        while (!value.empty() && blank(value.back())) value.remove_suffix(1);
        v.value = std::string(value);
        // Any quote, backslash, $, backtick or # left in an unquoted value makes it unknown.
        if (v.value.find_first_of("'\"\\$`#") != std::string::npos) v.kind = ComposeVariable::kUnknown;
      }
    }
    // Checked on every assignment line, bare names included.
    if (composeSettingName(name))
      return fail(fmt::format("Docker Compose .env file sets {}, a setting of Compose itself", name));
    // A repeated name stays known only when both assignments are known and equal.
    auto [it, fresh] = out.emplace(name, v);
    // Which of two assignments wins differs between Compose versions.
    if (!fresh && (it->second.kind != ComposeVariable::kKnown || v.kind != ComposeVariable::kKnown ||
                   it->second.value != v.value)) {
      it->second.kind = ComposeVariable::kUnknown;
    }
  }
  return out;
}

// Reads the .env beside the Compose file and, when packageRoot names another folder, also the one
// there.
Result<std::map<std::string, ComposeVariable>> loadComposeVariables(const std::string& composePath,
                                                                     const ComposeVariables& vars) {
  std::string dir = dirName(composePath);
  std::string root = vars.packageRoot.empty() ? dir : vars.packageRoot;
  auto near = readDotEnv(joinPath(dir, ".env"));
  if (!near) return fail(near.error());
  std::map<std::string, ComposeVariable> out;
  if (cleanPath(root) == cleanPath(dir)) {
    out = std::move(near->vars);
  } else {
    // Compose versions look for .env in the file's folder or in the working
    // folder: only what both would read alike is known.
    auto far = readDotEnv(joinPath(root, ".env"));
    if (!far) return fail(far.error());
    for (auto* side : {&near->vars, &far->vars}) {
      const auto& other = side == &near->vars ? far->vars : near->vars;
      for (const auto& [name, v] : *side) {
        auto o = other.find(name);
        bool alike = o != other.end() && v.kind == ComposeVariable::kKnown && o->second.kind == ComposeVariable::kKnown &&
                     v.value == o->second.value;
        // With near A=1 and far A=1, A stays known as 1. With far A=2, or with A on one side only,
        // A gets a default ComposeVariable and its value is dropped.
        out[name] = alike ? v : ComposeVariable{};
      }
    }
  }
  // Names bound to wizard fields lose any .env value and keep only a default ComposeVariable.
  for (const auto& name : vars.boundNames) out[name] = ComposeVariable{};
  // The run-time variables are set over .env and the bound names.
  for (std::string_view name : runtimeVariableNames()) {
    // Run-time names carry no value. The six folder names become kVornaPath so that a bare
    // reference to them survives interpolation as a folder piece.
    out[std::string(name)] = ComposeVariable{vornaFolderVariable(name) ? ComposeVariable::kVornaPath
                                                                       : ComposeVariable::kUnknown,
                                             {}};
  }
  return out;
}

bool Interpolated::known() const {
  // An empty piece list counts as known, and a reference error always makes the result not known.
  return error.empty() &&
         std::all_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.kind == InterpolatedPiece::kText; });
}

std::string Interpolated::text() const {
  std::string s;
  for (const auto& p : pieces)
    if (p.kind == InterpolatedPiece::kText) s += p.text;
  return s;
}

std::string Interpolated::firstUnknown() const {
  for (const auto& p : pieces)
    if (p.kind != InterpolatedPiece::kText) return p.text;
  return {};
}

// For example "${HOST}:$PORT", with HOST known as "h" and PORT unknown, gives a text piece "h:"
// and an unknown piece PORT: known() is false, text() is "h:" and firstUnknown() is "PORT".
Interpolated interpolateCompose(std::string_view text, const std::map<std::string, ComposeVariable>& vars) {
  Interpolated out;
  // Adjacent text merges into one piece and empty text is dropped, so a fully known string ends as
  // at most one text piece.
  auto addText = [&](std::string_view s) {
    if (s.empty()) return;
    if (!out.pieces.empty() && out.pieces.back().kind == InterpolatedPiece::kText) {
      out.pieces.back().text += s;
    } else {
      out.pieces.push_back({InterpolatedPiece::kText, std::string(s)});
    }
  };
  auto invalid = [&] {
    out.error = fmt::format("invalid variable reference in {} (write $$ for a literal $)", quote(text));
    // The pieces gathered so far are returned with the error set.
    return out;
  };
  // Appends the value of one reference; false when it fails the whole text.
  auto resolve = [&](const std::string& name, std::string_view op, std::string_view arg) {
    auto it = vars.find(name);
    const ComposeVariable* v = it == vars.end() ? nullptr : &it->second;
    // Only a bare reference keeps a folder variable as a kVornaPath piece; with an operator it is
    // not kKnown and falls to kUnknown below.
    if (op.empty() && v && v->kind == ComposeVariable::kVornaPath) {
      out.pieces.push_back({InterpolatedPiece::kVornaPath, name});
      return true;
    }
    // A missing or not-known variable, or an argument holding $ or {, yields a kUnknown piece
    // named after the variable.
    if (!v || v->kind != ComposeVariable::kKnown || arg.find_first_of("${") != std::string_view::npos) {
      out.pieces.push_back({InterpolatedPiece::kUnknown, name});
      return true;
    }
    bool empty = v->value.empty();
    // A known variable always counts as set, so "-" and "?" give its value and "+" gives the
    // argument; only the colon forms test for empty. With A known and empty: ${A:-x} gives "x",
    // ${A-x} gives "", ${A:+x} gives "" and ${A:?m} fails.
    if (op.empty() || op == "-" || op == "?") {
      addText(v->value);
    } else if (op == ":-") {
      addText(empty ? arg : std::string_view(v->value));
    } else if (op == ":?") {
      if (empty) {
        out.error = fmt::format("required variable {} is empty: {}", name, arg);
        return false;
      }
      addText(v->value);
    } else if (op == ":+") {
      if (!empty) addText(arg);
    } else {  // "+"
      addText(arg);
    }
    return true;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      size_t next = text.find('$', i);
      if (next == std::string_view::npos) next = text.size();
      addText(text.substr(i, next - i));
      i = next;
      continue;
    }
    // A lone $ at the end is an error; $$ is the escape for a literal $.
    if (i + 1 >= text.size()) return invalid();
    char c = text[i + 1];
    if (c == '$') {
      addText("$");
      i += 2;
    } else if (c == '{') {
      size_t j = i + 2;
      // Braces are counted, so ${A:-${B}} closes at its outer brace.
      for (int depth = 1; j < text.size(); j++) {
        if (text[j] == '{') depth++;
        if (text[j] == '}' && --depth == 0) break;
      }
      if (j >= text.size()) return invalid();
      std::string_view body = text.substr(i + 2, j - i - 2);
      i = j + 1;
      size_t n = 0;
      while (n < body.size() && envNameChar(body[n])) n++;
      if (n == 0 || !envNameStart(body[0])) return invalid();
      std::string_view rest = body.substr(n), op;
      for (std::string_view candidate : {":-", ":?", ":+", "-", "?", "+"})
        if (hasPrefix(rest, candidate)) {
          op = candidate;
          break;
        }
      // Text after the name that starts with none of the operators, as in ${A:x}, is an error.
      if (!rest.empty() && op.empty()) return invalid();
      // Only ":?" on an empty value makes resolve fail, and the text then stops with that error.
      if (!resolve(std::string(body.substr(0, n)), op, rest.substr(op.size()))) return out;
    } else if (envNameStart(c)) {
      size_t n = i + 1;
      while (n < text.size() && envNameChar(text[n])) n++;
      std::string name(text.substr(i + 1, n - i - 1));
      i = n;
      // A bare $NAME has no operator, so resolve cannot fail here.
      resolve(name, "", "");
    } else {
      // $ followed by anything else, such as a digit, is an error.
      return invalid();
    }
  }
  return out;
}

std::vector<std::string> withoutComposeDotEnvNames(std::vector<std::string> env,
                                                   const std::map<std::string, ComposeVariable>& vars) {
  // An entry's name is the text before its first "="; an entry with no "=" is matched as a whole.
  std::erase_if(env, [&](const std::string& e) { return vars.count(e.substr(0, e.find('='))) > 0; });
  return env;
}

}  // namespace vorna::vra
