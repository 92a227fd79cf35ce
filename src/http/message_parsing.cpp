/*
 * Reads a request head or an upstream answer through the shared MessageParser, with no connection.
 * parseRequestHead feeds the bytes once into a RequestParser aimed at the caller's Request, maps
 * Beast's errors to 431 or 400, and, once the head is complete, hands it to finishRequestHead.
 * That function checks the Host count, version, Transfer-Encoding and Host characters, then fills
 * in the URL, host and body framing. parseUpstreamResponse drives a ResponseParser in view mode in
 * a loop, appending each round's body pieces and taking the status once the head is done.
 * knownFieldName gives the parser ready-made canonical names for the fields Beast recognizes.
 */
#include "http/message_parsing.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/strings.h"
#include "http/message_parser.h"

namespace vorna::http {

namespace detail {

// The table is indexed by the field enum's value. Slot 0 (unknown) stays empty, and any value past
// xref returns an empty view.
std::string_view knownFieldName(bhttp::field f) {
  // Built once: each field Beast knows, in the form canonicalHeaderKey gives,
  // so that the parser copies a name instead of recasing it. Beast matches a
  // name to its field ignoring bit 5 of each byte, which is a plain
  // case-insensitive match only over letters, digits and '-' (the parser lets
  // only tokens through): names with anything else are left out.
  static const std::vector<std::string> table = [] {
    // The size xref + 1 gives every enum value from 0 through xref a slot.
    std::vector<std::string> t(static_cast<size_t>(bhttp::field::xref) + 1);
    for (size_t i = 1; i < t.size(); ++i) {
      auto name = bhttp::to_string(static_cast<bhttp::field>(i));
      std::string_view n(name.data(), name.size());
      bool plain = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      });
      // Names that fail the check keep an empty slot, so they are returned exactly like fields
      // Beast does not know.
      if (plain) t[i] = canonicalHeaderKey(n);
    }
    return t;
  }();
  auto i = static_cast<size_t>(f);
  return i < table.size() ? std::string_view(table[i]) : std::string_view();
}

int finishRequestHead(RequestParser& p, Request& req, std::string& reason) {
  // The parser counts Host instead of storing it in the header, so a duplicate can only be caught
  // here.
  if (p.hostCount > 1) {
    reason = "too many Host headers";
    return 400;
  }
  // This check runs before the Transfer-Encoding check, so a bad version answers 505 even when the
  // coding is also unsupported.
  if (req.protoMajor != 1) {
    reason = "unsupported protocol version";
    return 505;
  }
  // Only "chunked" can be framed here; a body in another coding would be
  // read as the next request.
  if (!p.transferEncoding.empty() && !onlyChunked(p.transferEncoding)) {
    reason = "unsupported transfer encoding";
    return 400;
  }
  // An authority-form CONNECT target such as "h:443" becomes the URL host as given. A CONNECT
  // target starting with "/" goes through parseRequestURI like any other.
  if (req.method == "CONNECT" && !hasPrefix(req.requestURI, "/")) {
    req.url.host = req.requestURI;
  } else {
    auto u = URL::parseRequestURI(req.requestURI);
    // A target that does not parse answers 400 and leaves `reason` empty.
    if (!u) return 400;
    req.url = std::move(*u);
  }
  if (req.host.empty() && !req.url.host.empty()) req.host = req.url.host;
  if (!req.url.host.empty() && req.method != "CONNECT") req.host = req.url.host;
  // This tests hostCount rather than req.host, so an HTTP/1.1 request with an absolute URL but no
  // Host line still gets 400. HTTP/1.0 may omit Host.
  if (req.protoAtLeast(1, 1) && p.hostCount == 0 && req.method != "CONNECT") {
    reason = "missing required Host header";
    return 400;
  }
  // The check runs after the override, so it covers a host taken from the URL as well. "Host: a/b"
  // answers 400.
  for (unsigned char ch : req.host) {
    if (ch <= ' ' || ch == 0x7f || ch == '/' || ch == '\\' || ch == '"') {
      reason = "malformed Host header";
      return 400;
    }
  }
  req.close = !p.keep_alive();
  // Chunked framing takes precedence over Content-Length. A request with neither has a zero-length
  // body.
  if (p.chunked()) {
    req.contentLength = -1;
    req.transferEncoding.assign(1, "chunked");
  } else if (auto cl = p.content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = 0;
  }
  // The parser copied Transfer-Encoding into the header too; the framing now lives in
  // req.transferEncoding instead.
  req.header.del("Transfer-Encoding");
  return 0;
}

}  // namespace detail

RequestHeadResult parseRequestHead(std::string_view bytes, size_t maxHeaderBytes, Request& out) {
  RequestHeadResult res;
  detail::RequestParser p;
  p.request = &out;
  p.header = &out.header;
  // The clamp keeps the value within Beast's 32-bit limit.
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  p.body_limit(boost::none);
  detail::BeastError ec;
  res.used = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // header_limit comes both from the byte limit and from the field cap in on_field_impl, so both
  // answer 431.
  if (ec == detail::bhttp::error::header_limit) {
    res.complete = true;
    res.status = 431;
    return res;
  }
  if (ec && ec != detail::bhttp::error::need_more) {
    res.complete = true;
    res.status = 400;
    return res;
  }
  // When the bytes end inside the head (need_more), the result stays incomplete with status 0.
  if (!p.is_header_done()) return res;
  res.complete = true;
  res.status = detail::finishRequestHead(p, out, res.reason);
  return res;
}

UpstreamResponseResult parseUpstreamResponse(std::string_view bytes, size_t maxHeaderBytes, bool headRequest) {
  UpstreamResponseResult res;
  detail::ResponseParser p;
  p.header = &res.header;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  p.body_limit(boost::none);
  // Skip mode makes Beast expect no body, whatever Content-Length the answer to a HEAD request
  // carries.
  if (headRequest) p.skip(true);
  while (!bytes.empty() && !p.is_done()) {
    // The views array is reused every round, so its pieces are appended right after each put.
    p.collectViews();
    detail::BeastError ec;
    size_t used = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    for (size_t i = 0; i < p.viewCount; i++) res.body.append(p.views[i]);
    bytes.remove_prefix(used);
    if (p.is_header_done() && !res.headComplete) {
      res.headComplete = true;
      res.status = p.status;
    }
    // need_buffer means all eight view slots filled up; the next round goes on with the bytes that
    // remain.
    if (ec == detail::bhttp::error::need_buffer) continue;
    // need_more means the bytes end inside the message, so `done` stays false.
    if (ec == detail::bhttp::error::need_more) break;
    if (ec) {
      // The field cap reports header_limit as well, so both causes share one text.
      if (p.tooManyFields || ec == detail::bhttp::error::header_limit)
        res.error = "malformed HTTP response: response head too large";
      else
        res.error = "malformed HTTP response: " + ec.message();
      return res;
    }
    // Stops the loop if put made no progress.
    if (used == 0) break;
  }
  res.done = p.is_done();
  return res;
}

}  // namespace vorna::http
