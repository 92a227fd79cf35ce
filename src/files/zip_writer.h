// A streaming ZIP writer over zlib: entries go out one after the other into a
// sink that only appends (a temporary file, or a response body whose length is
// not known in advance). Nothing is ever seeked back to, so every file entry
// carries a data descriptor after its data; the central directory follows the
// last entry when `finish` is called.
//
// ZIP64 records are written where a size, an offset or the entry count needs
// them. A file entry's local header can only promise ZIP64 sizes before its
// data is seen, so `beginFile` takes a size hint: an unknown hint, or one near
// 4 GiB, makes the entry ZIP64 from the start; a small hint that the data then
// outgrows fails the entry instead of writing sizes that do not fit.
//
// Failure is sticky: once a sink write, a deflate step or an entry fails, every
// later call fails too and `finish` never writes a central directory. An
// archive cut short that way has no end record, so every reader rejects it;
// nothing can make it look like a complete archive holding a cut file. The
// caller drops the temporary file, or ends the response without its
// terminator.
//
// Not thread-safe; one writer per archive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::files {

// Receives the archive's bytes in order. A failed write fails the archive.
using ZipSink = std::function<Status(std::string_view)>;

// A sink that writes everything to `fd` (retrying short writes and EINTR).
ZipSink zipFdSink(int fd);

struct ZipOptions {
  // zlib level for deflated entries: -1 (zlib's default) or 0..9.
  int level = -1;
  // Bytes gathered before the sink is called.
  size_t bufferSize = 64 * 1024;
  // Write ZIP64 records for every entry even when the sizes fit (tests use it
  // to check the ZIP64 form without gigabytes of data).
  bool forceZip64 = false;
};

struct ZipEntry {
  // "/"-separated path inside the archive; a folder's name ends in "/" (added
  // when missing). Absolute names, ".." components, NUL bytes and "\" are
  // refused.
  std::string name;
  // st_mode of the source (type and permission bits); stored as the Unix mode
  // in the external attributes.
  mode_t mode = 0;
  // Modification time in seconds since the epoch.
  int64_t mtime = 0;
  // Files: deflate (true) or store (false). Folders are always stored.
  bool deflate = true;
};

class ZipWriter {
 public:
  explicit ZipWriter(ZipSink sink, ZipOptions opts = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry (no data).
  Status addDirectory(ZipEntry entry);

  // A file entry written in pieces: beginFile, any number of writeData, endFile.
  // `sizeHint` is the expected uncompressed size (nullopt when unknown).
  Status beginFile(ZipEntry entry, std::optional<uint64_t> sizeHint);
  Status writeData(std::string_view data);
  Status endFile();

  // A whole file entry read from `fd` until end of file. A read error fails the
  // entry (and the archive).
  Status addFileFromFd(ZipEntry entry, int fd, std::optional<uint64_t> sizeHint);

  // Writes the central directory and the end records, then flushes the sink.
  // Refused while an entry is open or after any failure.
  Status finish();

  // Marks the archive failed (for a failure the caller met outside the writer,
  // such as a file that vanished mid-way). Nothing more is written.
  void abandon();

  bool failed() const;
  bool finished() const;
  // Bytes handed to the sink (or waiting in the buffer) so far.
  uint64_t bytesWritten() const;
  // Entries completed so far.
  uint64_t entryCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks an archive entry name as `ZipWriter` does; folders may end in "/".
Status validateZipEntryName(std::string_view name);

}  // namespace vorna::files
