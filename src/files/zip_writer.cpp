/*
 * Writes ZIP archives front to back: each entry is a local header, its data and, for files, a data
 * descriptor, all passed through Impl::emit, which counts every byte into `offset` and gathers
 * small writes in `buf` before calling the sink. Central directory records are built in memory as
 * entries complete; finish emits them, then the ZIP64 end record and locator when needed, then the
 * classic end record. Calls must go beginFile, writeData any number of times, endFile for each
 * file, and finish last. breakWith marks the writer broken, drops the buffer and keeps the first
 * error, after which usable() refuses every call. One z_stream is made on the first deflated file
 * and reset for each later one.
 */
#include "files/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace vorna::files {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagUtf8 = 1u << 11;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // ZIP64
// The host byte in "version made by" set to Unix makes readers take the upper 16 bits of the
// external attributes as a Unix mode.
constexpr uint16_t kMadeByUnix = 3u << 8;

// All-ones values also act as markers telling a reader to look in the ZIP64 field, which is why
// the checks below use >= and send a value equal to the marker to ZIP64 too.
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffffu;
// A hint at or above this makes an entry ZIP64 from its local header on:
// deflate may grow incompressible data a little, so leave room below 4 GiB.
constexpr uint64_t kZip64HintThreshold = 0xff000000ull;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTime = 0x5455;

// ZIP fields are little-endian, so each helper writes the low byte first.
void put16(std::string& b, uint16_t v) {
  b.push_back(char(v & 0xff));
  b.push_back(char(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
}
void put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
}

// MS-DOS date and time in local time; the format cannot hold years before 1980.
void dosDateTime(int64_t mtime, uint16_t& date, uint16_t& time) {
  std::tm tm{};
  time_t t = static_cast<time_t>(mtime);
  // localtime_r failing or a year before 1980 both fall back to the earliest date the format
  // holds.
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    date = (1 << 5) | 1;  // 1980-01-01
    time = 0;
    return;
  }
  // The year is a 7-bit offset from 1980, so 2107 is the last year it holds and later ones are
  // clamped to it.
  if (tm.tm_year > 207) tm.tm_year = 207;
  // Example: 2024-03-05 10:20:31 gives date (44<<9)|(3<<5)|5 = 22629 and time (10<<11)|(20<<5)|15
  // = 21135; seconds are halved, so odd seconds round down.
  date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Any byte of 0x80 or more makes a name get the UTF-8 flag; pure ASCII names leave it clear.
bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The extended timestamp's 32-bit field is signed seconds; clamp what cannot fit.
uint32_t unixTime32(int64_t mtime) {
  // Example: an mtime of 3000000000 is stored as INT32_MAX, and times before 1901 as INT32_MIN.
  if (mtime < INT32_MIN) mtime = INT32_MIN;
  if (mtime > INT32_MAX) mtime = INT32_MAX;
  return static_cast<uint32_t>(static_cast<int32_t>(mtime));
}

}  // namespace

Status validateZipEntryName(std::string_view name) {
  if (name.empty()) return fail("zip entry name is empty");
  // The name length field in both headers is 16 bits.
  if (name.size() > kMax16) return fail("zip entry name is too long");
  if (name.front() == '/') return fail(fmt::format("zip entry name is absolute: {}", name));
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return fail(fmt::format("zip entry name holds a forbidden character: {}", name));
  std::string_view rest = name;
  // One trailing "/" is allowed for folders; the rest is split on "/" and any empty, "." or ".."
  // part is refused, so "a//b" and "dir//" both fail.
  if (rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail("zip entry name is empty");
  size_t start = 0;
  // The <= lets a part after a final "/" be checked as empty; start = end + 1 past the size ends
  // the loop after the last part.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return fail(fmt::format("zip entry name has an invalid component: {}", name));
    start = end + 1;
  }
  return {};
}

ZipSink zipFdSink(int fd) {
  return [fd](std::string_view data) -> Status {
    // write may take fewer bytes than asked, so the loop resends the remainder until all of it is
    // out.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

struct ZipWriter::Impl {
  ZipSink sink;
  ZipOptions opts;
  std::string buf;
  std::string central;  // central directory records, in entry order
  uint64_t offset = 0;  // bytes emitted so far (flushed or buffered)
  uint64_t entries = 0;
  // Either flag makes usable() refuse later calls; firstError keeps the first cause so every later
  // refusal wraps it.
  bool broken = false;
  bool done = false;
  std::optional<Error> firstError;

  // The open file entry.
  bool open = false;
  ZipEntry cur;
  // Fixed at beginFile for the whole entry, because the local header has already promised one size
  // form.
  bool curZip64 = false;
  uint64_t curHeaderOffset = 0;
  // curIn counts uncompressed bytes taken in and curOut the bytes emitted as the entry's data, so
  // for stored entries they are equal.
  uint64_t curIn = 0;
  uint64_t curOut = 0;
  uint32_t curCrc = 0;
  uint16_t curFlags = 0;
  uint16_t curDate = 0, curTime = 0;

  z_stream zs{};
  bool zsReady = false;
  // Output space for deflate, sized to 64 KiB when the stream is first made.
  std::vector<unsigned char> zout;

  ~Impl() {
    if (zsReady) deflateEnd(&zs);
  }

  Status breakWith(Error e) {
    broken = true;
    open = false;
    // Bytes still buffered are dropped, so an archive broken mid-entry ends wherever the sink last
    // stopped and never gets an end record.
    buf.clear();  // nothing more reaches the sink
    if (!firstError) firstError = e;
    return fail(std::move(e));
  }

  Status usable() const {
    if (done) return fail("zip archive already finished");
    if (broken) return fail(firstError ? firstError->wrap("zip archive failed") : Error("zip archive failed"));
    return {};
  }

  Status flush() {
    if (buf.empty()) return {};
    auto st = sink(buf);
    // The buffer is cleared even when the sink fails, since the writer is broken from then on.
    buf.clear();
    if (!st) return breakWith(st.error().wrap("write zip"));
    return {};
  }

  Status emit(std::string_view data) {
    // offset counts bytes handed over or buffered, which is what header offsets are measured
    // against.
    offset += data.size();
    // Example with bufferSize 1000: 900 buffered plus 200 more flushes the 900 first and buffers
    // the 200; data of 1000 or more is sent straight to the sink, after the buffer is flushed, so
    // the byte order holds.
    if (buf.size() + data.size() > opts.bufferSize && !buf.empty()) {
      if (auto st = flush(); !st) return st;
    }
    if (data.size() >= opts.bufferSize) {
      auto st = sink(data);
      if (!st) return breakWith(st.error().wrap("write zip"));
      return {};
    }
    buf.append(data);
    return {};
  }

  Status writeLocalHeader(const ZipEntry& e, uint16_t flags, uint16_t method, bool zip64, uint16_t date,
                          uint16_t time) {
    std::string h;
    // 30 fixed bytes plus at most 20 bytes of ZIP64 extra and 9 of timestamp extra.
    h.reserve(30 + e.name.size() + 29);
    put32(h, kLocalSig);
    put16(h, zip64 ? kVersion45 : kVersion20);
    put16(h, flags);
    put16(h, method);
    put16(h, time);
    put16(h, date);
    // Bit 3 is set for files, so the real CRC and sizes follow the data; here they are zero, or
    // all-ones markers with a zeroed ZIP64 field when the entry is ZIP64.
    put32(h, 0);  // CRC-32, in the data descriptor
    put32(h, zip64 ? kMax32 : 0);
    put32(h, zip64 ? kMax32 : 0);
    put16(h, uint16_t(e.name.size()));
    // 20 is the ZIP64 field's 4-byte header plus two 8-byte sizes; 9 is the timestamp field's
    // 4-byte header plus a flag byte and 4 bytes of time.
    put16(h, uint16_t((zip64 ? 20 : 0) + 9));
    h += e.name;
    if (zip64) {
      put16(h, kExtraZip64);
      put16(h, 16);
      put64(h, 0);
      put64(h, 0);
    }
    put16(h, kExtraTime);
    put16(h, 5);
    h.push_back(char(1));  // modification time present
    put32(h, unixTime32(e.mtime));
    return emit(h);
  }

  void addCentral(const ZipEntry& e, uint16_t flags, uint16_t method, uint16_t date, uint16_t time, uint32_t crc,
                  uint64_t csize, uint64_t usize, uint64_t headerOffset, bool dir) {
    // Each value moves to the ZIP64 field only when it reaches kMax32 (or ZIP64 is forced), in the
    // order uncompressed, compressed, offset. Example: sizes of 5 GiB at offset 100 give a 16-byte
    // field, and the offset stays in its 32-bit slot.
    bool force = opts.forceZip64;
    bool bigU = force || usize >= kMax32;
    bool bigC = force || csize >= kMax32;
    bool bigO = force || headerOffset >= kMax32;
    std::string extra64;
    if (bigU) put64(extra64, usize);
    if (bigC) put64(extra64, csize);
    if (bigO) put64(extra64, headerOffset);
    bool zip64 = !extra64.empty();
    uint16_t need = zip64 ? kVersion45 : kVersion20;

    std::string& c = central;
    put32(c, kCentralSig);
    put16(c, kMadeByUnix | kVersion45);
    put16(c, need);
    put16(c, flags);
    put16(c, method);
    put16(c, time);
    put16(c, date);
    put32(c, crc);
    put32(c, bigC ? kMax32 : uint32_t(csize));
    put32(c, bigU ? kMax32 : uint32_t(usize));
    put16(c, uint16_t(e.name.size()));
    // Example: both sizes in ZIP64 give 4 + 16 + 9 = 29 extra bytes.
    put16(c, uint16_t((zip64 ? 4 + extra64.size() : 0) + 9));
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    // The Unix mode goes in the upper half; the low byte holds MS-DOS attributes.
    uint32_t ext = uint32_t(e.mode & 0xffff) << 16;
    if (dir) ext |= 0x10;  // MS-DOS folder attribute
    put32(c, ext);
    put32(c, bigO ? kMax32 : uint32_t(headerOffset));
    c += e.name;
    if (zip64) {
      put16(c, kExtraZip64);
      put16(c, uint16_t(extra64.size()));
      c += extra64;
    }
    put16(c, kExtraTime);
    put16(c, 5);
    c.push_back(char(1));
    put32(c, unixTime32(e.mtime));
  }

  Status prepareEntry(ZipEntry& e, bool dir) {
    if (auto st = usable(); !st) return st;
    // A call-order mistake breaks the whole archive, unlike a bad name below, which fails only
    // this call.
    if (open) return breakWith(Error("zip entry started while another is open"));
    // A folder name gets its "/" before validation, so "top" becomes "top/" and an empty name
    // becomes "/", which fails as absolute.
    if (dir && (e.name.empty() || e.name.back() != '/')) e.name.push_back('/');
    if (auto st = validateZipEntryName(e.name); !st) return st;  // a bad name fails only this call
    if (!dir && e.name.back() == '/') return fail(fmt::format("zip file entry name ends in '/': {}", e.name));
    return {};
  }

  Status deflateSome(const unsigned char* data, size_t len, int flush) {
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(len);
    // Each pass offers the whole output buffer; a full buffer means more output may be pending, so
    // the loop repeats until input is used up and room is left.
    for (;;) {
      zs.next_out = zout.data();
      zs.avail_out = static_cast<uInt>(zout.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return breakWith(Error("deflate failed"));
      size_t have = zout.size() - zs.avail_out;
      if (have) {
        curOut += have;
        if (auto st = emit(std::string_view(reinterpret_cast<const char*>(zout.data()), have)); !st) return st;
      }
      // For Z_FINISH only Z_STREAM_END means every byte of the stream has been produced.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      if (zs.avail_in == 0 && zs.avail_out != 0) return {};
    }
  }
};

ZipWriter::ZipWriter(ZipSink sink, ZipOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  // A zero buffer size is raised to 1 and an out-of-range level falls back to zlib's default, so
  // later code need not check either.
  if (opts.bufferSize == 0) opts.bufferSize = 1;
  if (opts.level < -1 || opts.level > 9) opts.level = -1;
  impl_->opts = opts;
  impl_->buf.reserve(opts.bufferSize);
}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::addDirectory(ZipEntry entry) {
  Impl& m = *impl_;
  if (auto st = m.prepareEntry(entry, true); !st) return st;
  uint16_t date = 0, time = 0;
  dosDateTime(entry.mtime, date, time);
  // Folders are stored with no data, so the zero CRC and sizes in the local header are final and
  // the central record is built at once, without a descriptor.
  uint16_t flags = isAscii(entry.name) ? 0 : kFlagUtf8;
  uint64_t headerOffset = m.offset;
  if (auto st = m.writeLocalHeader(entry, flags, 0, false, date, time); !st) return st;
  m.addCentral(entry, flags, 0, date, time, 0, 0, 0, headerOffset, true);
  ++m.entries;
  return {};
}

Status ZipWriter::beginFile(ZipEntry entry, std::optional<uint64_t> sizeHint) {
  Impl& m = *impl_;
  if (auto st = m.prepareEntry(entry, false); !st) return st;
  m.cur = std::move(entry);
  // ZIP64 when forced, when the size is unknown, or when the hint is near 4 GiB. Example: a hint
  // of 10 gives a classic entry; nullopt gives ZIP64.
  m.curZip64 = m.opts.forceZip64 || !sizeHint || *sizeHint >= kZip64HintThreshold;
  m.curFlags = uint16_t(kFlagDescriptor | (isAscii(m.cur.name) ? 0 : kFlagUtf8));
  dosDateTime(m.cur.mtime, m.curDate, m.curTime);
  m.curHeaderOffset = m.offset;
  m.curIn = m.curOut = 0;
  // crc32 with a null buffer returns its starting value.
  m.curCrc = crc32(0L, Z_NULL, 0);
  if (m.cur.deflate) {
    if (!m.zsReady) {
      // Negative window bits give raw deflate without zlib's header and checksum, the form ZIP
      // entries hold.
      if (deflateInit2(&m.zs, m.opts.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return m.breakWith(Error("deflate init failed"));
      m.zsReady = true;
      m.zout.resize(64 * 1024);
    } else if (deflateReset(&m.zs) != Z_OK) {
      return m.breakWith(Error("deflate reset failed"));
    }
  }
  if (auto st = m.writeLocalHeader(m.cur, m.curFlags, m.cur.deflate ? 8 : 0, m.curZip64, m.curDate, m.curTime); !st)
    return st;
  m.open = true;
  return {};
}

Status ZipWriter::writeData(std::string_view data) {
  Impl& m = *impl_;
  if (auto st = m.usable(); !st) return st;
  if (!m.open) return m.breakWith(Error("zip data written outside an entry"));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    // zlib counts in 32-bit units.
    size_t n = left > (1u << 30) ? (1u << 30) : left;
    m.curCrc = crc32(m.curCrc, p, static_cast<uInt>(n));
    m.curIn += n;
    if (m.cur.deflate) {
      if (auto st = m.deflateSome(p, n, Z_NO_FLUSH); !st) return st;
    } else {
      m.curOut += n;
      if (auto st = m.emit(std::string_view(reinterpret_cast<const char*>(p), n)); !st) return st;
    }
    p += n;
    left -= n;
  }
  // The check runs after each call, so a classic entry that reaches 4 GiB breaks the archive
  // before its descriptor could carry truncated sizes.
  if (!m.curZip64 && (m.curIn >= kMax32 || m.curOut >= kMax32))
    return m.breakWith(Error(fmt::format("zip entry {} outgrew its size hint", m.cur.name)));
  return {};
}

Status ZipWriter::endFile() {
  Impl& m = *impl_;
  if (auto st = m.usable(); !st) return st;
  if (!m.open) return m.breakWith(Error("zip entry ended without being begun"));
  if (m.cur.deflate) {
    // Finishing with no input drains what deflate still holds and ends the stream.
    if (auto st = m.deflateSome(nullptr, 0, Z_FINISH); !st) return st;
  }
  // Checked again because the final deflate output can push curOut over the limit.
  if (!m.curZip64 && (m.curIn >= kMax32 || m.curOut >= kMax32))
    return m.breakWith(Error(fmt::format("zip entry {} outgrew its size hint", m.cur.name)));
  std::string d;
  put32(d, kDescriptorSig);
  put32(d, m.curCrc);
  if (m.curZip64) {
    // ZIP64 entries get 8-byte sizes in the descriptor, compressed first, matching the promise
    // made in the local header.
    put64(d, m.curOut);
    put64(d, m.curIn);
  } else {
    put32(d, uint32_t(m.curOut));
    put32(d, uint32_t(m.curIn));
  }
  if (auto st = m.emit(d); !st) return st;
  m.addCentral(m.cur, m.curFlags, m.cur.deflate ? 8 : 0, m.curDate, m.curTime, m.curCrc, m.curOut, m.curIn,
               m.curHeaderOffset, false);
  m.open = false;
  ++m.entries;
  return {};
}

Status ZipWriter::addFileFromFd(ZipEntry entry, int fd, std::optional<uint64_t> sizeHint) {
  if (auto st = beginFile(std::move(entry), sizeHint); !st) return st;
  std::vector<char> block(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("read");
      // A read error goes through breakWith so the writer is broken like any internal failure,
      // while the caller gets the read error itself.
      impl_->breakWith(e);
      return fail(e);
    }
    if (n == 0) break;
    if (auto st = writeData(std::string_view(block.data(), static_cast<size_t>(n))); !st) return st;
  }
  return endFile();
}

Status ZipWriter::finish() {
  Impl& m = *impl_;
  if (auto st = m.usable(); !st) return st;
  if (m.open) return m.breakWith(Error("zip archive finished with an entry open"));
  // Taken before the central directory is emitted, so it is where that directory starts.
  uint64_t cdOffset = m.offset;
  uint64_t cdSize = m.central.size();
  if (auto st = m.emit(m.central); !st) return st;
  m.central.clear();
  m.central.shrink_to_fit();
  // Example: 70000 entries exceed the 16-bit count, so the ZIP64 records are written and the
  // classic record holds all-ones markers.
  bool zip64 = m.opts.forceZip64 || m.entries >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
  std::string e;
  if (zip64) {
    // The ZIP64 end record starts right after the central directory; the locator points at this
    // offset.
    uint64_t endOffset = m.offset;
    put32(e, kZip64EndSig);
    // 44 counts the record's bytes after its signature and this size field.
    put64(e, 44);
    put16(e, kMadeByUnix | kVersion45);
    put16(e, kVersion45);
    put32(e, 0);
    put32(e, 0);
    put64(e, m.entries);
    put64(e, m.entries);
    put64(e, cdSize);
    put64(e, cdOffset);
    put32(e, kZip64LocatorSig);
    put32(e, 0);
    put64(e, endOffset);
    put32(e, 1);
  }
  put32(e, kEndSig);
  put16(e, 0);
  put16(e, 0);
  put16(e, zip64 ? kMax16 : uint16_t(m.entries));
  put16(e, zip64 ? kMax16 : uint16_t(m.entries));
  put32(e, zip64 ? kMax32 : uint32_t(cdSize));
  put32(e, zip64 ? kMax32 : uint32_t(cdOffset));
  put16(e, 0);
  if (auto st = m.emit(e); !st) return st;
  // The last flush sends the buffered tail; done is set only after it succeeds.
  if (auto st = m.flush(); !st) return st;
  m.done = true;
  return {};
}

void ZipWriter::abandon() {
  impl_->broken = true;
  impl_->open = false;
  if (!impl_->firstError) impl_->firstError = Error("abandoned");
  // Buffered bytes are dropped, so nothing after the last flush reaches the sink.
  impl_->buf.clear();
}

bool ZipWriter::failed() const { return impl_->broken; }
bool ZipWriter::finished() const { return impl_->done; }
uint64_t ZipWriter::bytesWritten() const { return impl_->offset; }
uint64_t ZipWriter::entryCount() const { return impl_->entries; }

}  // namespace vorna::files
