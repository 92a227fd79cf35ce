// Reading one request head exactly as the server does, and one upstream
// answer as the reverse proxy does — their parser, limits and checks —
// without a connection: for tests and fuzzing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"

namespace vorna::http {

struct RequestHeadResult {
  // False while the bytes end inside the head.
  bool complete = false;
  // 0 for an acceptable head; otherwise the status the server answers with
  // (400, 431, 505 …) and its short text.
  int status = 0;
  std::string reason;
  // Bytes of `bytes` the parser took.
  size_t used = 0;
};

// Parses the head at the start of `bytes` into `out` (method, target, URL,
// host, header, framing). `maxHeaderBytes` is the server's head limit.
RequestHeadResult parseRequestHead(std::string_view bytes, size_t maxHeaderBytes, Request& out);

struct UpstreamResponseResult {
  bool headComplete = false;
  bool done = false;   // the whole message was read
  std::string error;   // the proxy's error text, empty when none
  int status = 0;
  Header header;
  std::string body;    // decoded from its framing
};

// Parses an upstream answer from `bytes` (to a HEAD request when
// `headRequest`), with the head limit of the reverse proxy.
UpstreamResponseResult parseUpstreamResponse(std::string_view bytes, size_t maxHeaderBytes, bool headRequest);

}  // namespace vorna::http
