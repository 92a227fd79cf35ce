// MessageParser: the callbacks of Beast's HTTP/1 parser, shared by the
// server (requests) and the upstream pool (responses). Internal to src/http.
//
// The head goes into a Header (a request's Host apart, counted), with the
// number of fields capped so that a hostile peer cannot make the header map
// grow without bound; trailers are dropped. Body bytes are either copied into
// a caller's buffer or handed out as views into the bytes being parsed (valid
// until those bytes are consumed), a few at a time.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/header.h"
#include "http/request.h"

namespace vorna::http::detail {

namespace bhttp = boost::beast::http;
using BeastError = boost::beast::error_code;
using BeastView = boost::beast::string_view;

// Header fields a request or an upstream answer may carry (their size is
// capped separately).
inline constexpr size_t kMaxHeaderFields = 256;

// The canonical form of a field Beast knows by name (empty for those it does
// not, or whose name a table cannot stand for).
std::string_view knownFieldName(bhttp::field f);

template <bool isRequest>
class MessageParser final : public bhttp::basic_parser<isRequest> {
 public:
  // The request being read (requests only).
  Request* request = nullptr;
  // Where fields go until the head is complete.
  Header* header = nullptr;
  int status = 0;  // responses
  int hostCount = 0;
  // Transfer-Encoding values as sent (requests are checked against them).
  std::string transferEncoding;
  size_t fields = 0;
  bool tooManyFields = false;

  // Body, copy mode: into [dst, dst + cap); `got` counts.
  char* dst = nullptr;
  size_t cap = 0;
  size_t got = 0;
  // Body, view mode (dst == nullptr): up to kMaxViews pieces per put().
  static constexpr size_t kMaxViews = 8;
  std::array<std::string_view, kMaxViews> views{};
  size_t viewCount = 0;

  void copyInto(char* d, size_t n) {
    dst = d;
    cap = n;
    got = 0;
  }
  void collectViews() {
    dst = nullptr;
    viewCount = 0;
  }

 private:
  void on_request_impl(bhttp::verb, BeastView method, BeastView target, int version, BeastError&) override {
    if constexpr (isRequest) {
      request->method.assign(method.data(), method.size());
      request->requestURI.assign(target.data(), target.size());
      request->protoMajor = version / 10;
      request->protoMinor = version % 10;
      if (version == 11) request->proto.assign("HTTP/1.1");
      else if (version == 10) request->proto.assign("HTTP/1.0");
      else request->proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    }
  }
  void on_response_impl(int code, BeastView, int, BeastError&) override { status = code; }
  void on_field_impl(bhttp::field f, BeastView name, BeastView value, BeastError& ec) override {
    if (!header) return;  // trailers are not passed on
    if (++fields > kMaxHeaderFields) {
      tooManyFields = true;
      ec = bhttp::error::header_limit;
      return;
    }
    if constexpr (isRequest) {
      if (f == bhttp::field::host) {
        ++hostCount;
        request->host.assign(value.data(), value.size());
        return;
      }
    }
    if (f == bhttp::field::transfer_encoding) {
      if (!transferEncoding.empty()) transferEncoding += ", ";
      transferEncoding.append(value.data(), value.size());
    }
    header->addField(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()),
                     knownFieldName(f));
  }
  void on_header_impl(BeastError&) override { header = nullptr; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, BeastError&) override {}
  size_t take(BeastView body, BeastError& ec) {
    if (!dst) {
      if (viewCount == kMaxViews) {
        ec = bhttp::error::need_buffer;
        return 0;
      }
      views[viewCount++] = std::string_view(body.data(), body.size());
      return body.size();
    }
    size_t k = std::min(body.size(), cap - got);
    if (k) std::memcpy(dst + got, body.data(), k);
    got += k;
    if (k < body.size()) ec = bhttp::error::need_buffer;
    return k;
  }
  size_t on_body_impl(BeastView body, BeastError& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, BeastView, BeastError&) override {}
  size_t on_chunk_body_impl(std::uint64_t, BeastView body, BeastError& ec) override { return take(body, ec); }
  void on_finish_impl(BeastError&) override {}
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// True when a Transfer-Encoding list is exactly "chunked": anything else
// (gzip, "gzip, chunked") cannot be framed by us and is refused.
inline bool onlyChunked(std::string_view te) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view t = trim(te);
  if (t.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i)
    if ((t[i] | 0x20) != "chunked"[i]) return false;
  return true;
}

// The server's checks of a complete request head; fills the URL, host and
// framing of `req`. 0, or the status to answer with (`reason` its text).
int finishRequestHead(RequestParser& p, Request& req, std::string& reason);

}  // namespace vorna::http::detail
