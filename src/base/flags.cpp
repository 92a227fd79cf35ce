/*
 * Registers typed flags that write through caller-owned pointers, parses arguments in Go's flag
 * grammar and renders Go-style usage. parse looks each name up with find and hands its text to
 * setValue, which converts by kind, stores through the pointer and marks the flag set; what is
 * left goes to args(). Each pointed-to variable must outlive the FlagSet.
 */
#include "base/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/strings.h"

namespace vorna {

// The default is written at once, so the variable holds it even if parse never runs or fails;
// defText keeps it for usage().
void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), def, Flag::kString, p});
}
void FlagSet::intVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Flag::kInt, p});
}
void FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "false", Flag::kBool, p});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::isSet(const std::string& name) const {
  for (auto& f : flags_)
    if (f.name == name) return f.set;
  return false;
}

// On any failure the pointed-to value and the set mark stay as they were.
Status FlagSet::setValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Flag::kString:
      *static_cast<std::string*>(f.ptr) = value;
      break;
    case Flag::kInt: {
      // Go's strconv.ParseInt(s, 0, 64): decimal, 0x hex, 0 octal, 0b binary, optional sign.
      std::string s = value;
      bool neg = false;
      size_t i = 0;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      int base = 10;
      // A leading 0 with another character after it picks the base: "0x1F" is 31, "0b101" is 5,
      // "0o17" and "017" are both 15, while a lone "0" stays decimal; the 0x20 bit folds 'X', 'B'
      // and 'O' to lower case.
      if (s.size() - i > 1 && s[i] == '0') {
        char c = char(s[i + 1] | 0x20);
        if (c == 'x') { base = 16; i += 2; }
        else if (c == 'b') { base = 2; i += 2; }
        else if (c == 'o') { base = 8; i += 2; }
        else { base = 8; i += 1; }
      }
      std::string digits = replaceAll(s.substr(i), "_", "");
      // An empty digit string is an error except after an octal prefix, where it counts as zero.
      if (digits.empty() && !(base == 8 && i > 0)) return fail("parse error");
      errno = 0;
      char* end = nullptr;
      unsigned long long v = digits.empty() ? 0 : strtoull(digits.c_str(), &end, base);
      // strtoull would accept a sign of its own, so "0x-5" is refused here instead of wrapping.
      if (!digits.empty() && (*end != 0 || digits[0] == '+' || digits[0] == '-')) return fail("parse error");
      // The negative bound is one higher, so "-9223372036854775808" yields INT64_MIN while
      // "9223372036854775808" is out of range.
      if (errno == ERANGE || v > (neg ? 9223372036854775808ULL : 9223372036854775807ULL)) return fail("value out of range");
      *static_cast<int64_t*>(f.ptr) = neg ? int64_t(0 - v) : int64_t(v);
      break;
    }
    case Flag::kBool: {
      static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* fl[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (auto x : t)
        if (value == x) { *static_cast<bool*>(f.ptr) = true; f.set = true; return {}; }
      for (auto x : fl)
        if (value == x) { *static_cast<bool*>(f.ptr) = false; f.set = true; return {}; }
      return fail("parse error");
    }
  }
  f.set = true;
  return {};
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An argument shorter than two characters or without a leading dash ends the flags; a lone "-"
    // is such an argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" terminates the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + s;
      return Outcome::kError;
    }
    i++;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // find runs before the help check, so a registered flag named help or h takes precedence over
    // kHelp.
    Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->kind == Flag::kBool) {
      // A bare boolean means true and never consumes the next argument, so "-force false" leaves
      // "false" as the first remaining argument.
      if (!hasValue) value = "true";
      if (auto st = setValue(*f, value); !st) {
        error_ = "invalid boolean value " + quote(value) + " for -" + name + ": " + st.error().message();
        return Outcome::kError;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken as the value even when it begins with a dash, so "-port -5"
      // sets -5.
      value = args[i++];
    }
    if (auto st = setValue(*f, value); !st) {
      error_ = "invalid value " + quote(value) + " for flag -" + name + ": " + st.error().message();
      return Outcome::kError;
    }
  }
  // Reached only on success: after kError or kHelp rest_ stays empty from the clear above.
  rest_.assign(args.begin() + long(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
  for (auto f : sorted) {
    std::string line = "  -" + f->name;
    // Go prints the type name unless the flag is a boolean; a back-quoted word
    // in the usage would replace it, and none of ours has one.
    std::string type = f->kind == Flag::kString ? "string" : f->kind == Flag::kInt ? "int" : "";
    if (!type.empty()) line += " " + type;
    // Only a one-letter boolean flag such as "  -f" is four characters long; its usage follows a
    // tab on the same line, every other flag's on the next.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    line += replaceAll(f->usage, "\n", "\n    \t");
    // A default equal to the kind's zero value ("", "0", "false") is not printed; a string default
    // is printed quoted.
    bool zero = (f->kind == Flag::kString && f->defText.empty()) || (f->kind == Flag::kInt && f->defText == "0") ||
                (f->kind == Flag::kBool && f->defText == "false");
    if (!zero) {
      if (f->kind == Flag::kString) line += " (default " + quote(f->defText) + ")";
      else line += " (default " + f->defText + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vorna
