// A command-line flag parser with the grammar of Go's flag package:
// "-f", "--f", "-f=v", "-f v" (not for booleans: those take a value only as
// "-f=false"), "--" ends the flags, the first non-flag argument ends them too.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vorna {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void stringVar(std::string* p, std::string name, std::string def, std::string usage);
  void intVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void boolVar(bool* p, std::string name, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses arguments (without the program name). On kError, errorText() holds
  // the message ("flag provided but not defined: -x"); the caller prints it and usage().
  Outcome parse(const std::vector<std::string>& args);
  const std::string& errorText() const { return error_; }
  // "Usage of <name>:" followed by each flag in name order, as Go prints them.
  std::string usage() const;
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag appeared on the command line.
  bool isSet(const std::string& name) const;

 private:
  struct Flag {
    std::string name, usage, defText;
    enum Kind { kString, kInt, kBool } kind;
    void* ptr;
    bool set = false;
  };
  Flag* find(const std::string& name);
  Status setValue(Flag& f, const std::string& value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace vorna
