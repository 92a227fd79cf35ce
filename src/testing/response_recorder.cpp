/*
 * Builds requests as the server would and records what a handler writes through ResponseRecorder.
 * The recorder commits its status only once, and write or flush before any writeHeader first
 * commits 200. At that moment the header map is copied into sentHeader, so result() shows what was
 * sent.
 */
#include "testing/response_recorder.h"

#include "base/strings.h"
#include "http/handler.h"

namespace vorna::testing {

using http::StringRequestBody;
using http::URL;

Request makeRequest(std::string method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Request r;
  r.method = std::move(method);
  r.requestURI = std::string(target);
  auto u = URL::parseRequestURI(target);
  if (u) r.url = std::move(*u);
  else r.url.path = std::string(target);
  // Host order: a Host entry in headers wins, then the target's host, then "example.com". The Host
  // entry never lands in r.header.
  r.host = r.url.host.empty() ? "example.com" : r.url.host;
  for (auto& [k, v] : headers) {
    if (equalFold(k, "Host")) r.host = v;
    else r.header.add(k, v);
  }
  r.remoteAddr = "192.0.2.1:1234";
  r.contentLength = static_cast<int64_t>(body.size());
  // An empty body leaves contentLength at 0 and sets no body object.
  if (!body.empty()) r.setBody(std::make_shared<StringRequestBody>(std::move(body)));
  return r;
}

void ResponseRecorder::writeHeader(int status) {
  if (wroteHeader_) return;
  // Informational statuses other than 101 commit nothing: 103 followed by 200 records 200.
  if (status >= 100 && status <= 199 && status != 101) return;
  wroteHeader_ = true;
  code = status;
  sentHeader = header_;
}

bool ResponseRecorder::write(std::string_view data) {
  if (!wroteHeader_) {
    // The content type is sniffed from the first write only when the handler set neither
    // Content-Type nor Transfer-Encoding.
    if (!header_.has("Content-Type") && !header_.has("Transfer-Encoding") && !data.empty())
      header_.set("Content-Type", http::detectContentType(data));
    writeHeader(200);
  }
  body.append(data);
  return true;
}

bool ResponseRecorder::flush() {
  if (!wroteHeader_) writeHeader(200);
  ++flushes;
  return true;
}

}  // namespace vorna::testing
