// JsonFile<T>: one JSON data file in the data directory, with the rules every
// data file of Vorna follows:
//
//   - a missing file reads as the defaults;
//   - a file that exists but cannot be read is never overwritten: the owner
//     runs on the defaults and every save fails (kErrConfigReadOnly) until a
//     restart reads the file again;
//   - a file that does not parse or decode is copied aside as
//     <name>.corrupt-<local YYYYMMDD-hhmmss.nnnnnnnnn> (0600) and replaced by
//     the defaults; when the copy fails the file is kept and treated as
//     unreadable;
//   - a save writes two-space indented JSON to a fresh temporary file beside
//     the target, syncs it and renames it into place (mode 0600 unless told).
//
// The owner keeps the loaded value and logs what load() reports; JsonFile
// keeps only the read-only flag. Thread-safe; owners that must keep the
// newest state serialise their changes themselves.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"

namespace vorna::core {

// Error kind of a save refused because the file could not be read at start-up.
inline constexpr std::string_view kErrConfigReadOnly = "config read-only";
// Error kind of a save that failed on disk.
inline constexpr std::string_view kErrStoreWrite = "store write failed";

// The disk write of a save (tests inject slow or failing disks).
using FileWriter = std::function<Status(const std::string& path, std::string_view data, const AtomicWriteOptions& o)>;
FileWriter atomicFileWriter();

struct JsonFileOptions {
  mode_t mode = 0600;
  NowFn now = systemNow();  // stamps of copies set aside
  FileWriter write;         // default: writeFileAtomic
};

enum class JsonFileState {
  kMissing,     // no file: defaults
  kLoaded,      // read and decoded
  kRepaired,    // damaged: copied aside (see backup), defaults
  kKept,        // damaged and the copy failed: kept as it is, defaults, saves refused
  kUnreadable,  // could not be read: kept as it is, defaults, saves refused
};

template <class T>
struct JsonFileLoad {
  T value;
  JsonFileState state = JsonFileState::kMissing;
  std::string backup;  // kRepaired: where the damaged bytes went
  Error error;         // kRepaired: why it was damaged; kKept: the copy failure; kUnreadable: the read failure
};

// The part that knows nothing of T.
class JsonFileBase {
 public:
  JsonFileBase(std::string path, JsonFileOptions opts);
  const std::string& path() const { return path_; }
  bool writable() const { return writable_.load(); }
  // The refusal of a save while the file is read-only (kErrConfigReadOnly).
  Error readOnlyError() const;
  // Writes the text of a value (refused while read-only; failures carry kErrStoreWrite).
  Status saveJSON(const Json& doc) const;

 protected:
  struct Raw {
    JsonFileState state = JsonFileState::kMissing;
    std::optional<Json> json;
    std::string text;
    Error error;
  };
  // Reads and parses; kLoaded carries the parsed JSON, to be decoded.
  Raw readRaw();
  // Copies the damaged text aside; on failure the file becomes read-only.
  void setAside(const std::string& text, const Error& why, std::string& backup, JsonFileState& state, Error& error);

 private:
  std::string path_;
  JsonFileOptions opts_;
  std::atomic<bool> writable_{true};
};

template <class T>
class JsonFile : public JsonFileBase {
 public:
  using Encode = std::function<Json(const T&)>;
  // Decodes over the value it is given (the defaults).
  using Decode = std::function<Status(const Json&, T&)>;

  JsonFile(std::string path, Encode enc, Decode dec, JsonFileOptions opts = {})
      : JsonFileBase(std::move(path), std::move(opts)), enc_(std::move(enc)), dec_(std::move(dec)) {}

  JsonFileLoad<T> load(T defaults) {
    JsonFileLoad<T> out;
    out.value = std::move(defaults);
    Raw raw = readRaw();
    out.state = raw.state;
    out.error = raw.error;
    if (raw.state != JsonFileState::kLoaded) {
      if (raw.state == JsonFileState::kRepaired) setAside(raw.text, raw.error, out.backup, out.state, out.error);
      return out;
    }
    T decoded = out.value;
    if (auto st = dec_(*raw.json, decoded); !st) {
      setAside(raw.text, st.error(), out.backup, out.state, out.error);
      return out;
    }
    out.value = std::move(decoded);
    return out;
  }

  Status save(const T& value) const { return saveJSON(enc_(value)); }

 private:
  Encode enc_;
  Decode dec_;
};

}  // namespace vorna::core
