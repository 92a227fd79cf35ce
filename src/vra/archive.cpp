/*
 * Streams archives in both directions. Reading inflates a gzip file from a descriptor and feeds a
 * tar parser; writing builds ustar headers and pushes them and the data through a deflating writer
 * to a descriptor; a SHA-256 digest is built on OpenSSL's EVP interface. Reading is pull-based:
 * TarReader::next parses headers, folding pax path and size records and GNU long names into the
 * entry that follows, and read then yields at most that entry's declared size. next skips whatever
 * was left unread, so callers may ignore an entry's data. Writing needs header, the data,
 * endEntry, and finally close for the end blocks.
 */
#include "vra/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::vra {
namespace {

// Both gzip sides use this size for their file buffers.
constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kBlock = 512;
// Extended headers and long names are metadata: never more than this.
constexpr int64_t kMaxSpecialSize = 1 << 20;

Error unexpectedEOF() { return Error("unexpected EOF"); }

// Bytes up to the first NUL or to n, whichever comes first: a full tar name field has no
// terminator.
std::string cString(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') len++;
  return std::string(p, len);
}

// An octal field (leading spaces, trailing spaces or NULs) or, with the high
// bit set, a big-endian base-256 number.
Result<int64_t> parseNumeric(const char* p, size_t n) {
  // Base-256: the top bit flags it, and a set second bit means negative, which is refused. The low
  // bits of the first byte start the value and each later byte shifts in eight more; a value
  // already using bit 55 would lose bits on the next shift. Example: 0x80, ten zero bytes, then
  // 0x01 gives 1.
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80)) {
    if (static_cast<unsigned char>(p[0]) & 0x40) return fail("invalid tar header: negative number");
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; i++) {
      if (v >> 55) return fail("invalid tar header: number too large");
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    if (v > uint64_t(INT64_MAX)) return fail("invalid tar header: number too large");
    return int64_t(v);
  }
  // Octal: leading spaces and trailing spaces or NULs are trimmed; an all-blank field yields 0.
  size_t b = 0, e = n;
  while (b < e && p[b] == ' ') b++;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\0')) e--;
  int64_t v = 0;
  for (size_t i = b; i < e; i++) {
    if (p[i] < '0' || p[i] > '7') return fail("invalid tar header: bad number field");
    // Refusing once v exceeds INT64_MAX >> 3 keeps the shift by three from overflowing. Example:
    // "0000644 " trims to 0000644 and yields 420.
    if (v > (INT64_MAX >> 3)) return fail("invalid tar header: number too large");
    v = (v << 3) | (p[i] - '0');
  }
  return v;
}

// Header bytes may have been summed as signed or unsigned chars, so both sums are kept and either
// may match.
struct Checksums {
  int64_t unsignedSum = 0, signedSum = 0;
};
Checksums headerSums(const char* block) {
  Checksums s;
  for (size_t i = 0; i < kBlock; i++) {
    // The checksum field itself, bytes 148 to 155, counts as eight spaces.
    bool field = i >= 148 && i < 156;
    unsigned char u = field ? ' ' : static_cast<unsigned char>(block[i]);
    s.unsignedSum += u;
    s.signedSum += field ? ' ' : static_cast<signed char>(block[i]);
  }
  return s;
}

bool allZero(const char* block) {
  for (size_t i = 0; i < kBlock; i++)
    if (block[i] != 0) return false;
  return true;
}

// Values from a pax extended header that override the next entry's ustar fields; other keys are
// ignored.
struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<int64_t> size;
};

Status parsePax(std::string_view data, PaxOverrides& out) {
  while (!data.empty()) {
    // Each record is "<length> key=value\n", the length counting the whole record, its own digits
    // and the newline included. Example: "11 path=ab\n" gives sp 2 and rec "path=ab".
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return fail("invalid pax record");
    int64_t len = 0;
    for (size_t i = 0; i < sp; i++) {
      if (data[i] < '0' || data[i] > '9') return fail("invalid pax record");
      len = len * 10 + (data[i] - '0');
    }
    // The length must cover more than its digits and space, fit in what remains, and end on the
    // newline.
    if (len <= int64_t(sp) + 1 || size_t(len) > data.size() || data[len - 1] != '\n') return fail("invalid pax record");
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail("invalid pax record");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // Any GNU.sparse key fails the whole archive.
    if (hasPrefix(key, "GNU.sparse")) return fail("unsupported pax record " + std::string(key));
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      // At most 18 digits keeps the decimal value below INT64_MAX.
      if (value.empty() || value.size() > 18) return fail("invalid pax size");
      int64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return fail("invalid pax size");
        n = n * 10 + (c - '0');
      }
      out.size = n;
    }
  }
  return {};
}

void putOctal(char* p, size_t n, uint64_t v) {
  // n-1 digits and a NUL.
  std::string s = fmt::format("{:0{}o}", v, n - 1);
  std::memcpy(p, s.data(), n - 1);
  p[n - 1] = '\0';
}

}  // namespace

// ---- gzip reader ----

Result<std::unique_ptr<GzipReader>> GzipReader::open(const std::string& path) {
  // O_CLOEXEC keeps the archive descriptor out of spawned children.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path));
  std::unique_ptr<GzipReader> r(new GzipReader());
  r->fd_ = fd;
  r->in_.reset(new char[kBufferSize]);
  r->z_ = std::make_unique<z_stream>();
  std::memset(r->z_.get(), 0, sizeof(z_stream));
  // 16 + MAX_WBITS makes inflate expect a gzip wrapper rather than raw zlib.
  if (inflateInit2(r->z_.get(), 16 + MAX_WBITS) != Z_OK) {
    // Resetting z_ keeps the destructor from calling inflateEnd on a stream that never
    // initialised; the descriptor is still closed there.
    r->z_.reset();
    return fail("open gzip stream: zlib initialisation failed");
  }
  // The first fill lets the magic be checked before any inflate: an empty file, fewer than ten
  // bytes, or anything but 1f 8b with method 8 fails here.
  if (auto st = r->fill(); !st) return fail(st.error().wrap("open gzip stream"));
  const auto* b = reinterpret_cast<const unsigned char*>(r->z_->next_in);
  if (r->z_->avail_in == 0) return fail("open gzip stream: EOF");
  if (r->z_->avail_in < 10 || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) return fail("open gzip stream: gzip: invalid header");
  return r;
}

GzipReader::~GzipReader() {
  if (z_) inflateEnd(z_.get());
  if (fd_ >= 0) ::close(fd_);
}

Status GzipReader::fill() {
  // Reads only when inflate has consumed all input and the file has not ended. A zero-byte read
  // sets fileEnd_ and leaves avail_in at 0, which callers test together. EINTR is retried.
  if (z_->avail_in > 0 || fileEnd_) return {};
  for (;;) {
    ssize_t n = ::read(fd_, in_.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read"));
    if (n == 0) fileEnd_ = true;
    z_->next_in = reinterpret_cast<Bytef*>(in_.get());
    z_->avail_in = uInt(n);
    return {};
  }
}

// Inflates until at least one byte is produced; 0 comes back only at a clean end after a complete
// member. avail_out is capped at 2^30 so the count fits uInt.
Result<size_t> GzipReader::read(char* buf, size_t n) {
  if (n == 0) return size_t(0);
  z_->next_out = reinterpret_cast<Bytef*>(buf);
  z_->avail_out = uInt(std::min<size_t>(n, 1u << 30));
  size_t want = z_->avail_out;
  while (z_->avail_out == want) {
    if (streamEnd_) {
      // Another member may follow; anything else after a member is an error.
      if (auto st = fill(); !st) return fail(st.error());
      // No input after a member is the clean end; otherwise inflateReset starts the next member.
      if (z_->avail_in == 0) return size_t(0);
      inflateReset(z_.get());
      streamEnd_ = false;
    }
    if (auto st = fill(); !st) return fail(st.error());
    // Input ran out inside a member: the file ended before the stream did.
    if (z_->avail_in == 0 && fileEnd_) return fail(unexpectedEOF());
    int rc = inflate(z_.get(), Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      streamEnd_ = true;
    } else if (rc == Z_BUF_ERROR) {
      if (fileEnd_) return fail(unexpectedEOF());
    } else if (rc != Z_OK) {
      return fail(std::string("gzip: ") + (z_->msg ? z_->msg : "invalid data"));
    }
  }
  // The loop exits only once output was produced, so this is at least 1.
  return want - z_->avail_out;
}

// ---- tar reader ----

Status TarReader::readFull(char* buf, size_t n, bool* cleanEnd) {
  // Loops because in_.read may return short counts. When cleanEnd is given, EOF before the first
  // byte is a clean end; EOF after some bytes is always an error.
  size_t got = 0;
  while (got < n) {
    auto r = in_.read(buf + got, n - got);
    if (!r) return fail(r.error());
    if (*r == 0) {
      if (got == 0 && cleanEnd) {
        *cleanEnd = true;
        return {};
      }
      return fail(unexpectedEOF());
    }
    got += *r;
  }
  return {};
}

// Discards n bytes through a 16 KiB stack buffer; zero or negative n does nothing.
Status TarReader::skip(int64_t n) {
  char buf[16384];
  while (n > 0) {
    size_t chunk = size_t(std::min<int64_t>(n, sizeof buf));
    if (auto st = readFull(buf, chunk, nullptr); !st) return st;
    n -= int64_t(chunk);
  }
  return {};
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (done_) return std::optional<TarEntry>();
  // Discards the previous entry's unread data and padding so the stream sits at a header.
  if (auto st = skip(remaining_ + padding_); !st) return fail(st.error());
  remaining_ = padding_ = 0;
  PaxOverrides pax;
  bool havePax = false, haveLongName = false, haveLongLink = false;
  std::optional<std::string> longName;
  for (;;) {
    char block[kBlock];
    bool end = false;
    if (auto st = readFull(block, kBlock, &end); !st) return fail(st.error());
    // The first all-zero block, or a clean EOF, ends the archive without reading a second end
    // block; later calls return no entry. Extended headers with no entry after them are an error.
    if (end || allZero(block)) {
      if (havePax || haveLongName || haveLongLink) return fail("invalid tar header: extended header without entry");
      done_ = true;
      return std::optional<TarEntry>();
    }
    auto sum = parseNumeric(block + 148, 8);
    if (!sum) return fail(sum.error());
    Checksums c = headerSums(block);
    // The stored checksum may match either the unsigned or the signed sum.
    if (*sum != c.unsignedSum && *sum != c.signedSum) return fail("invalid header checksum");
    bool ustar = std::memcmp(block + 257, "ustar\0", 6) == 0;
    // "ustar\0" is POSIX ustar and "ustar  \0" the GNU form; only the former's 155-byte prefix
    // field is used.
    bool gnu = std::memcmp(block + 257, "ustar  \0", 8) == 0;
    if (!ustar && !gnu) return fail("invalid tar header: not a ustar header");
    auto size = parseNumeric(block + 124, 12);
    if (!size) return fail(size.error());
    auto mode = parseNumeric(block + 100, 8);
    if (!mode) return fail(mode.error());
    char type = block[156];
    if (type == 'x' || type == 'L' || type == 'K') {
      // Each extended kind may appear once per entry, and its size is capped before the buffer is
      // allocated.
      bool& seen = type == 'x' ? havePax : type == 'L' ? haveLongName : haveLongLink;
      if (seen) return fail("invalid tar header: repeated extended header");
      seen = true;
      if (*size > kMaxSpecialSize) return fail("invalid tar header: extended header too large");
      std::string data(size_t(*size), '\0');
      if (auto st = readFull(data.data(), data.size(), nullptr); !st) return fail(st.error());
      // Skips to the 512-byte boundary: size 100 skips 412, size 512 skips 0.
      if (auto st = skip((kBlock - data.size() % kBlock) % kBlock); !st) return fail(st.error());
      if (type == 'x') {
        if (auto st = parsePax(data, pax); !st) return fail(st.error());
      } else if (type == 'L') {
        // 'K' data is read and dropped: link names are not reported.
        longName = cString(data.data(), data.size());
      }
      continue;
    }
    TarEntry e;
    e.type = type;
    // Only the permission and mode bits 07777 are kept.
    e.mode = uint32_t(*mode & 07777);
    e.size = *size;
    std::string name = cString(block, 100);
    if (ustar) {
      std::string prefix = cString(block + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Precedence, lowest first: ustar name with prefix, GNU long name, pax path; a pax size
    // likewise replaces the header's size.
    if (longName) name = *longName;
    if (pax.path) name = *pax.path;
    if (pax.size) e.size = *pax.size;
    e.name = std::move(name);
    // Whatever the type, its declared size is skipped so the stream stays aligned.
    remaining_ = e.size;
    // Example: size 1000 leaves padding 24, reaching 1024.
    padding_ = (int64_t(kBlock) - remaining_ % int64_t(kBlock)) % int64_t(kBlock);
    return std::optional<TarEntry>(std::move(e));
  }
}

Result<size_t> TarReader::read(char* buf, size_t n) {
  // Reads never cross into the next header: each request is clamped to what is left of the entry,
  // and 0 means it is exhausted.
  if (remaining_ == 0) return size_t(0);
  size_t want = size_t(std::min<int64_t>(remaining_, int64_t(n)));
  auto r = in_.read(buf, want);
  if (!r) return fail(r.error());
  // EOF inside declared data is an error.
  if (*r == 0) return fail(unexpectedEOF());
  remaining_ -= int64_t(*r);
  return *r;
}

// ---- SHA-256 ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
// Finalises the context, so it ends the digest; updates belong before it. Output is lowercase, two
// digits per byte.
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// ---- gzip writer ----

GzipWriter::GzipWriter(int fd, int level) : fd_(fd), z_(std::make_unique<z_stream>()), out_(new char[kBufferSize]) {
  std::memset(z_.get(), 0, sizeof(z_stream));
  // 16 + window bits: a gzip wrapper whose header has no name and time 0.
  ok_ = deflateInit2(z_.get(), level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ok_) deflateEnd(z_.get());
}

// Runs deflate into the buffer and writes out everything produced, retrying short writes and
// EINTR. With Z_NO_FLUSH it stops once all input is consumed and the last call left buffer space;
// with Z_FINISH, once deflate reports the stream end.
Status GzipWriter::drain(int flush) {
  for (;;) {
    z_->next_out = reinterpret_cast<Bytef*>(out_.get());
    z_->avail_out = uInt(kBufferSize);
    int rc = deflate(z_.get(), flush);
    if (rc == Z_STREAM_ERROR) return fail("gzip: compression failed");
    size_t have = kBufferSize - z_->avail_out;
    size_t off = 0;
    while (off < have) {
      ssize_t n = ::write(fd_, out_.get() + off, have - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("write"));
      off += size_t(n);
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_->avail_in == 0 && z_->avail_out != 0)) return {};
  }
}

// Input goes in chunks of at most 2^30 bytes so the count fits uInt; each chunk is fully consumed
// before the next.
Status GzipWriter::write(const char* data, size_t n) {
  if (!ok_ || finished_) return fail("gzip: writer closed");
  while (n > 0) {
    size_t chunk = std::min<size_t>(n, 1u << 30);
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_->avail_in = uInt(chunk);
    if (auto st = drain(Z_NO_FLUSH); !st) return st;
    data += chunk;
    n -= chunk;
  }
  return {};
}

// A second finish succeeds without writing; after finish, write fails. Z_FINISH with no input
// flushes the remaining data and the gzip trailer.
Status GzipWriter::finish() {
  if (!ok_) return fail("gzip: writer closed");
  if (finished_) return {};
  finished_ = true;
  z_->next_in = nullptr;
  z_->avail_in = 0;
  return drain(Z_FINISH);
}

// ---- tar writer ----

std::string tarHeaderBlock(const TarHeaderFields& f) {
  // Owner, group and mtime are zero, and names are cut at their field widths.
  std::string b(kBlock, '\0');
  std::memcpy(b.data(), f.name.data(), std::min<size_t>(f.name.size(), 100));
  putOctal(b.data() + 100, 8, f.mode);
  putOctal(b.data() + 108, 8, 0);
  putOctal(b.data() + 116, 8, 0);
  // Sizes below 2^33 fit eleven octal digits; larger ones use base-256 with the 0x80 flag, the
  // form parseNumeric reads back.
  if (f.size < (int64_t(1) << 33)) {
    putOctal(b.data() + 124, 12, uint64_t(f.size));
  } else {
    uint64_t v = uint64_t(f.size);
    for (int i = 11; i >= 1; i--, v >>= 8) b[124 + i] = char(v & 0xff);
    b[124] = char(0x80);
  }
  putOctal(b.data() + 136, 12, 0);
  b[156] = f.type;
  std::memcpy(b.data() + 157, f.linkname.data(), std::min<size_t>(f.linkname.size(), 100));
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  putOctal(b.data() + 329, 8, 0);
  putOctal(b.data() + 337, 8, 0);
  std::memcpy(b.data() + 345, f.prefix.data(), std::min<size_t>(f.prefix.size(), 155));
  // A preset checksum replaces the computed one. The computed sum counts the still-empty checksum
  // field as spaces, then is stored as six octal digits, a NUL and a space.
  uint32_t sum = f.checksum ? *f.checksum : uint32_t(headerSums(b.data()).unsignedSum);
  std::string s = fmt::format("{:06o}", sum);
  std::memcpy(b.data() + 148, s.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  // Searches for the fixed point where the length's digits plus the body equal the length.
  // Example: path=ab has body 9; len 10 gives 2 + 9 = 11, then 11 stays, producing "11 path=ab\n".
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

Status TarWriter::header(const std::string& name, uint32_t mode, int64_t size) {
  TarHeaderFields f;
  f.mode = mode;
  f.size = size;
  // Longer names split at the last "/" at or before position 155 when prefix and tail are both
  // nonempty and the tail fits 100 bytes; otherwise a pax entry carrying the full path precedes a
  // header whose name is cut to 100 bytes.
  if (name.size() <= 100) {
    f.name = name;
  } else {
    // ustar's prefix field, split at a "/", or else a pax header for the name.
    size_t cut = name.size() > 101 ? name.rfind('/', 155) : std::string::npos;
    if (cut != std::string::npos && cut > 0 && name.size() - cut - 1 <= 100 && name.size() - cut - 1 > 0) {
      f.prefix = name.substr(0, cut);
      f.name = name.substr(cut + 1);
    } else {
      std::string rec = paxRecord("path", name);
      TarHeaderFields x;
      // The pax entry's own name is PaxHeaders/ plus up to 80 bytes of the last path component.
      x.name = "PaxHeaders/" + name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1).substr(0, 80);
      x.type = 'x';
      x.size = int64_t(rec.size());
      std::string block = tarHeaderBlock(x);
      if (auto st = out_.write(block.data(), block.size()); !st) return st;
      // Padded to whole blocks here, since this entry bypasses written_ and endEntry.
      rec.resize((rec.size() + kBlock - 1) / kBlock * kBlock, '\0');
      if (auto st = out_.write(rec.data(), rec.size()); !st) return st;
      f.name = name.substr(0, 100);
    }
  }
  std::string block = tarHeaderBlock(f);
  // written_ restarts so endEntry pads only this entry's data.
  written_ = 0;
  return out_.write(block.data(), block.size());
}

Status TarWriter::write(const char* data, size_t n) {
  // Counts bytes only for padding; nothing checks them against the declared size.
  written_ += int64_t(n);
  return out_.write(data, n);
}

Status TarWriter::endEntry() {
  // Example: 1000 bytes written pads 24 zero bytes; a multiple of 512 pads none.
  size_t pad = (kBlock - size_t(written_ % int64_t(kBlock))) % kBlock;
  written_ = 0;
  if (pad == 0) return {};
  static const char zeros[kBlock] = {};
  return out_.write(zeros, pad);
}

Status TarWriter::close() {
  // Two zero blocks end the archive; TarReader::next stops at the first.
  static const char zeros[2 * kBlock] = {};
  return out_.write(zeros, sizeof zeros);
}

}  // namespace vorna::vra
