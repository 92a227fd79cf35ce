/*
 * Implements the part of JsonFile that does not depend on the stored type: reading and parsing the
 * file, copying damaged text aside, and saving encoded JSON. readRaw gives the file a provisional
 * state, and JsonFile::load then decodes it or calls setAside. Both readRaw and setAside can clear
 * the shared writable_ flag, which makes every later saveJSON refuse.
 */
#include "core/json_file.h"

#include "base/blocking.h"
#include "base/time_format.h"
#include "core/config.h"

namespace vorna::core {

FileWriter atomicFileWriter() {
  return [](const std::string& path, std::string_view data, const AtomicWriteOptions& o) {
    return writeFileAtomic(path, data, o);
  };
}

JsonFileBase::JsonFileBase(std::string path, JsonFileOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {
  // Filling both defaults here lets every other method call opts_.now and opts_.write without
  // checks.
  if (!opts_.now) opts_.now = systemNow();
  if (!opts_.write) opts_.write = atomicFileWriter();
}

JsonFileBase::Raw JsonFileBase::readRaw() {
  Raw raw;
  auto text = readFile(path_);
  if (!text) {
    // Not found returns the default raw, state kMissing, with the file still writable.
    if (text.error().notFound()) return raw;
    raw.state = JsonFileState::kUnreadable;
    raw.error = text.error();
    writable_ = false;
    return raw;
  }
  raw.text = std::move(*text);
  auto j = parseFileJSON(raw.text);
  if (!j) {
    // Provisional: load passes this to setAside, which keeps kRepaired only if the copy succeeds.
    raw.state = JsonFileState::kRepaired;
    raw.error = j.error();
    return raw;
  }
  raw.state = JsonFileState::kLoaded;
  raw.json = std::move(*j);
  return raw;
}

void JsonFileBase::setAside(const std::string& text, const Error& why, std::string& backup, JsonFileState& state,
                            Error& error) {
  backup = path_ + ".corrupt-" + formatFileStamp(opts_.now());
  AtomicWriteOptions o;
  o.mode = 0600;
  o.createParents = false;
  if (auto st = opts_.write(backup, text, o); !st) {
    state = JsonFileState::kKept;
    error = st.error();
    backup.clear();
    writable_ = false;
    return;
  }
  state = JsonFileState::kRepaired;
  error = why;
}

Error JsonFileBase::readOnlyError() const {
  return Error(path_ + " could not be read at start-up; it is kept as it is and not overwritten until the next start",
               std::string(kErrConfigReadOnly));
}

Status JsonFileBase::saveJSON(const Json& doc) const {
  assertMayBlock("store save");
  if (!writable_.load()) return fail(readOnlyError());
  AtomicWriteOptions o;
  o.mode = opts_.mode;
  o.createParents = true;
  // createParents is true, so a missing data directory is made on the first save.
  if (auto st = opts_.write(path_, marshalIndent(doc), o); !st) {
    // Keeps the message and errno but relabels the kind as kErrStoreWrite.
    return fail(Error(st.error().message(), std::string(kErrStoreWrite), st.error().sysErrno()));
  }
  return {};
}

}  // namespace vorna::core
