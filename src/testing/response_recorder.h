// Helpers for unit tests of handlers: requests without a socket and a
// ResponseWriter that records what the handler sent (tests only).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::testing {

using http::Header;
using http::Hijacked;
using http::Request;
using http::ResponseWriter;

// A request as the server would build it for `target` ("/path?query" or an
// absolute URL). The Host comes from a "Host" entry of `headers`, else the
// target's host, else "example.com". remoteAddr is "192.0.2.1:1234".
Request makeRequest(std::string method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  Result<Hijacked> hijack() override { return fail("http: hijack not supported by ResponseRecorder"); }
  void abort() override { aborted = true; }
  int status() const override { return wroteHeader_ ? code : 0; }
  int64_t written() const override { return static_cast<int64_t>(body.size()); }

  int code = 200;             // 200 until writeHeader says otherwise
  std::string body;
  int flushes = 0;
  bool aborted = false;
  Header sentHeader;          // snapshot taken when the status was written
  bool wroteHeader() const { return wroteHeader_; }
  // The header as sent (the live map when nothing was written yet).
  const Header& result() const { return wroteHeader_ ? sentHeader : header_; }

 private:
  Header header_;
  bool wroteHeader_ = false;
};

}  // namespace vorna::testing
