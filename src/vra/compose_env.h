// The variables Compose interpolates a package's Compose file with, as far as
// they can be known before the application runs: the values of the .env file
// packaged beside the file, the run-time variables Vorna gives every
// application, and nothing else. The rules of compose_rules.h check the
// interpolated text, so `privileged: ${P}` with P=true in .env is privileged.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::vra {

inline constexpr size_t kMaxComposeDotEnvBytes = size_t(1) << 20;

// One variable as a check can know it.
struct ComposeVariable {
  enum Kind {
    kKnown,      // `value` is what Compose will read
    kUnknown,    // set (or not) only when the application runs
    kVornaPath,  // a folder of the application that Vorna makes (VORNA_DATA_DIR …)
  } kind = kUnknown;
  std::string value;
};

// The packaged .env file: NAME=value lines, "#" comments, `export` prefixes.
// A value that Compose versions read differently (quotes inside, escapes,
// "$" references, a name without "=") is kUnknown. Refused: lines that are
// not NAME=value, quotes that do not close on their line, names of Compose's
// own settings (COMPOSE_*, DOCKER_HOST …), files above 1 MiB.
Result<std::map<std::string, ComposeVariable>> parseComposeDotEnv(std::string_view text);

// Where Compose looks for .env and what else sets variables.
struct ComposeVariables {
  // The package folder, Compose's working folder; empty: the Compose file's
  // folder. Relative mounts must stay inside it.
  std::string packageRoot;
  // Environment names the wizard bindings set when the application runs.
  std::set<std::string> boundNames;
};

// The variables of the Compose file at `composePath`: the .env files of its
// folder and of the package folder (a name both define alike is known; one
// defined by only one of them, or differently, is not), the run-time
// variables over them, bound names unknown. Errors: an unreadable or refused
// .env file.
Result<std::map<std::string, ComposeVariable>> loadComposeVariables(const std::string& composePath,
                                                                     const ComposeVariables& vars);

// A part of an interpolated text.
struct InterpolatedPiece {
  enum Kind { kText, kUnknown, kVornaPath } kind = kText;
  std::string text;  // kText: the text; otherwise the variable's name
};

struct Interpolated {
  std::vector<InterpolatedPiece> pieces;
  std::string error;  // invalid syntax, or a required variable known to be empty
  // The whole text when every piece is known.
  bool known() const;
  std::string text() const;
  // The first variable whose value is not known ("" when none).
  std::string firstUnknown() const;
};

// Interpolates one scalar as Compose does: $$, $NAME, ${NAME}, ${NAME:-d},
// ${NAME-d}, ${NAME:?e}, ${NAME?e}, ${NAME:+r}, ${NAME+r}. A name missing
// from `vars` is unknown (the inherited environment may set it). An operand
// holding "$" or "{" is unknown too (Compose versions nest differently). A
// Vorna folder variable stays a kVornaPath piece only as a plain reference.
Interpolated interpolateCompose(std::string_view text, const std::map<std::string, ComposeVariable>& vars);

// The inherited environment for a package's Compose command with the names
// its .env files define removed: Compose prefers the environment to .env,
// and the checks read .env's values.
std::vector<std::string> withoutComposeDotEnvNames(std::vector<std::string> env,
                                                   const std::map<std::string, ComposeVariable>& vars);

}  // namespace vorna::vra
