// ResponseWriter: how a handler answers, with the semantics of Go's
// http.ResponseWriter: set headers, then writeHeader (or let the first write
// send 200), then write the body. Small whole bodies get a Content-Length;
// larger or flushed bodies go out chunked. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/conn.h"
#include "http/header.h"

namespace vorna::http {

namespace detail {
class Session;
}

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header; changes after the header was sent have no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers (1xx codes other than 101 are sent as
  // informational answers at once). A second call is ignored and logged.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (sending 200 first when no status was sent). False when
  // the client has gone away or the status allows no body.
  virtual bool write(std::string_view data) = 0;
  // Sends whatever is buffered to the client now. False when the client is gone.
  virtual bool flush() = 0;
  // Takes over the connection (protocol upgrades). Nothing of the response is
  // sent; the server no longer touches the connection.
  virtual Result<Hijacked> hijack() = 0;
  // Ends the exchange at once: the connection is closed without completing the
  // response, so a body cut short upstream never looks complete to the client.
  virtual void abort() {}
  // Sends n bytes of the open file `fd` from offset `off` as body bytes,
  // handing them from the page cache to the socket without copying them
  // through this process where the connection allows it. -1: not offered here
  // (write the bytes instead). Otherwise the count sent, short when the file
  // ended early, could not be sent this way, or the client went away: the
  // caller goes on with write() from there, which tells these apart.
  virtual int64_t sendFile(int fd, int64_t off, int64_t n) {
    (void)fd, (void)off, (void)n;
    return -1;
  }
  // Status sent (or about to be sent); 0 before writeHeader/write.
  virtual int status() const = 0;
  // Body bytes accepted by write().
  virtual int64_t written() const = 0;
  // The server connection behind this writer (HTTP layer internal); a writer
  // that wraps another returns the wrapped one's.
  virtual detail::Session* session() { return nullptr; }
};

}  // namespace vorna::http
