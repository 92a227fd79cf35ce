// The package file's layers: a gzip stream (zlib) and a strict tar reader and
// writer of our own. The reader knows ustar entries, pax "x" headers and the
// GNU long-name/long-link records and nothing else; it hands every other type
// flag (links, devices, pax "g" global headers …) to the caller, which refuses
// them, and it gives names exactly as stored (never cleaned or joined).
// Everything streams: nothing holds a payload whole. Not thread-safe; one
// reader or writer per thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct z_stream_s z_stream;

namespace vorna::vra {

// A source of bytes; read returns 0 at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Decompresses a gzip file (several members are read one after another).
class GzipReader : public ByteReader {
 public:
  // The file's open error is returned unchanged; a stream that does not start
  // like gzip gives "open gzip stream: …".
  static Result<std::unique_ptr<GzipReader>> open(const std::string& path);
  ~GzipReader() override;
  Result<size_t> read(char* buf, size_t n) override;

 private:
  GzipReader() = default;
  Status fill();
  int fd_ = -1;
  std::unique_ptr<z_stream> z_;
  std::unique_ptr<char[]> in_;
  bool fileEnd_ = false;
  bool streamEnd_ = false;
};

// Bytes moved per read while packing or unpacking file contents.
inline constexpr size_t kCopyBuffer = 256 * 1024;

inline constexpr char kTarRegular = '0';
inline constexpr char kTarRegularOld = '\0';
inline constexpr char kTarDirectory = '5';

struct TarEntry {
  std::string name;  // raw: after pax "path" / GNU long name, nothing removed
  char type = kTarRegular;
  int64_t size = 0;
  uint32_t mode = 0;
};

class TarReader {
 public:
  explicit TarReader(ByteReader& in) : in_(in) {}
  // The next entry; none at the end of the archive. Errors are the reader's
  // own ("invalid header checksum", "unexpected EOF"); callers add context.
  Result<std::optional<TarEntry>> next();
  // Content of the current entry; 0 at its end.
  Result<size_t> read(char* buf, size_t n);

 private:
  Status readFull(char* buf, size_t n, bool* cleanEnd);
  Status skip(int64_t n);
  ByteReader& in_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  bool done_ = false;
};

// Streaming SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  // 64 lower-case hex digits; ends the computation.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// Writes a gzip stream at the given level to a file descriptor it does not
// own; the header carries no file name and modification time 0.
class GzipWriter {
 public:
  GzipWriter(int fd, int level = 6);
  ~GzipWriter();
  Status write(const char* data, size_t n);
  Status finish();

 private:
  Status drain(int flush);
  int fd_;
  std::unique_ptr<z_stream> z_;
  std::unique_ptr<char[]> out_;
  bool finished_ = false;
  bool ok_ = false;
};

// One 512-byte ustar header block, for the writer and for tests that need
// deliberately odd archives. The checksum is computed unless `checksum` is set.
struct TarHeaderFields {
  std::string name;
  std::string prefix;
  std::string linkname;
  char type = kTarRegular;
  uint32_t mode = 0644;
  int64_t size = 0;
  std::optional<uint32_t> checksum;
};
std::string tarHeaderBlock(const TarHeaderFields& f);
// A pax extended-header record "<len> key=value\n".
std::string paxRecord(std::string_view key, std::string_view value);

// A reproducible tar stream: ustar headers, a pax "x" header only for names
// that do not fit, modification time 0, owner 0 without names.
class TarWriter {
 public:
  explicit TarWriter(GzipWriter& out) : out_(out) {}
  Status header(const std::string& name, uint32_t mode, int64_t size);
  Status write(const char* data, size_t n);
  // Pads the current entry; call after its content.
  Status endEntry();
  // The end-of-archive blocks.
  Status close();

 private:
  GzipWriter& out_;
  int64_t written_ = 0;
};

}  // namespace vorna::vra
