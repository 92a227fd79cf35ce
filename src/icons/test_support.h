// Test helpers of the icon subsystem: image byte builders and a fake web
// (routes by URL, a fake name resolver) behind the IconHttpClient interface,
// applying the same URL and address rules as the real guarded clients.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "icons/fetch.h"
#include "icons/url_policy.h"

namespace vorna::icons::testing {

// Bitwise reflected CRC-32, computed as PNG chunks need it over the chunk type and data.
inline uint32_t testCRC(std::string_view d) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : d) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// Appends v as four big-endian bytes, the byte order PNG uses for lengths and CRCs.
inline void putBE32(std::string& s, uint32_t v) {
  s += char(v >> 24);
  s += char(v >> 16);
  s += char(v >> 8);
  s += char(v);
}

// A PNG signature and IHDR chunk (8-bit RGBA) plus an IEND chunk.
inline std::string makePNG(uint32_t w, uint32_t h, size_t padTo = 0) {
  std::string s = "\x89PNG\r\n\x1a\n";
  std::string ihdr = "IHDR";
  putBE32(ihdr, w);
  putBE32(ihdr, h);
  // Bit depth 8 and colour type 6, followed by the zero compression, filter and interlace bytes.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  putBE32(s, 13);
  s += ihdr;
  putBE32(s, testCRC(ihdr));
  // A chunk adds 12 bytes of length, type and CRC; the IHDR-only file is 33 bytes, so padTo 100
  // gives a 55-byte teXt chunk that brings the total to exactly 100.
  if (padTo > s.size() + 12) {
    // An ancillary chunk fills the file up to the wanted size.
    size_t n = padTo - s.size() - 12;
    std::string chunk = "teXt" + std::string(n, 'a');
    putBE32(s, uint32_t(n));
    s += chunk;
    putBE32(s, testCRC(chunk));
  }
  return s;
}

inline std::string makeICO(int count = 1) {
  // ICO header: two reserved zero bytes, type 1, then the image count as little-endian bytes.
  std::string s("\0\0\1\0", 4);
  s += char(count & 0xFF);
  s += char(count >> 8);
  // Image data starts after the 6-byte header and the 16-byte entries; one image puts its data at
  // byte 22, giving a 26-byte file.
  size_t dataAt = 6 + 16 * size_t(count);
  for (int i = 0; i < count; i++) {
    std::string e(16, '\0');
    e[8] = 4;  // 4 bytes
    // Each image's 4 data bytes follow the previous image's data; only the low two bytes of the
    // offset are written.
    uint32_t off = uint32_t(dataAt + 4 * size_t(i));
    e[12] = char(off & 0xFF);
    e[13] = char((off >> 8) & 0xFF);
    s += e;
  }
  s += std::string(4 * size_t(count), 'x');
  return s;
}

inline std::string makeJPEG(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8", 2);
  s += std::string("\xFF\xE0\x00\x04JF", 6);  // APP0 with 2 bytes
  // A baseline frame header of length 11 with 8-bit samples; height comes before width, both
  // big-endian.
  s += std::string("\xFF\xC0\x00\x0B\x08", 5);
  s += char(h >> 8);
  s += char(h & 0xFF);
  s += char(w >> 8);
  s += char(w & 0xFF);
  s += std::string("\x01\x01\x11\x00", 4);
  s += std::string("\xFF\xD9", 2);
  return s;
}

inline std::string makeWebPLossless(uint32_t w, uint32_t h) {
  std::string body("\x2f", 1);
  // The lossless header packs width-1 and height-1 into 14-bit fields; for 32x32 that is 31 |
  // 31<<14 = 507935, written little-endian.
  uint32_t bits = (w - 1) | ((h - 1) << 14);
  body += char(bits & 0xFF);
  body += char((bits >> 8) & 0xFF);
  body += char((bits >> 16) & 0xFF);
  body += char((bits >> 24) & 0xFF);
  std::string s = "RIFF";
  // The RIFF size counts "WEBP", the 8-byte chunk header and the 5-byte body, so it is 17 here.
  uint32_t riff = uint32_t(4 + 8 + body.size());
  for (int i = 0; i < 4; i++) s += char((riff >> (8 * i)) & 0xFF);
  s += "WEBPVP8L";
  uint32_t n = uint32_t(body.size());
  for (int i = 0; i < 4; i++) s += char((n >> (8 * i)) & 0xFF);
  return s + body;
}

struct FakeRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string policyTag;
  // Header names compare without regard to case; the first match wins, and a missing header gives
  // an empty string.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (equalFold(k, name)) return v;
    return {};
  }
};

struct FakeResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;
};

// A web of fake sites keyed by full URL (no fragment). A handler may block
// on the request's context. URLs without a route answer "connection refused".
class FakeWeb {
 public:
  using Handler = std::function<FakeResponse(const Context&, const FakeRequest&)>;

  void route(const std::string& url, Handler h) {
    std::lock_guard lk(mu_);
    routes_[url] = std::move(h);
  }
  // Every request to this URL gets a copy of the same fixed response.
  void serve(const std::string& url, FakeResponse r) {
    route(url, [r](const Context&, const FakeRequest&) { return r; });
  }
  // Answers every URL without a route of its own.
  void setDefault(Handler h) {
    std::lock_guard lk(mu_);
    default_ = std::move(h);
  }
  void dns(const std::string& host, std::vector<std::string> ips) {
    std::lock_guard lk(mu_);
    dns_[host] = std::move(ips);
  }
  // Hosts without a dns() entry fail with a lookup error, which the client reports as a dial
  // failure.
  IconHostResolver resolver() {
    return [this](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu_);
      auto it = dns_.find(host);
      if (it == dns_.end()) return fail(fmt::format("lookup {}: no such host", host));
      return it->second;
    };
  }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t count(const std::string& url) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.url == url;
    return n;
  }
  int maxConcurrent() const { return maxConcurrent_; }

  // Everything the fake client does for one hop; nullopt handler: refused.
  std::optional<Handler> handlerFor(const std::string& url, const FakeRequest& req) {
    std::lock_guard lk(mu_);
    // The request is recorded before the route lookup, so refused requests also show in requests()
    // and count().
    requests_.push_back(req);
    auto it = routes_.find(url);
    if (it == routes_.end()) {
      if (default_) return default_;
      return std::nullopt;
    }
    return it->second;
  }
  // The compare-exchange loop raises the recorded maximum only while this call's count is higher,
  // so concurrent callers never lower it.
  void enter() {
    int now = ++concurrent_;
    int prev = maxConcurrent_.load();
    while (now > prev && !maxConcurrent_.compare_exchange_weak(prev, now)) {
    }
  }
  void leave() { --concurrent_; }
  int concurrent() const { return concurrent_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  Handler default_;
  std::map<std::string, std::vector<std::string>> dns_;
  std::vector<FakeRequest> requests_;
  std::atomic<int> concurrent_{0}, maxConcurrent_{0};
};

// One fake request per hop; the exchange around it (redirects, their rules,
// the time limit) is IconHttpClient's own.
class FakeIconClient final : public IconHttpClient {
 public:
  FakeIconClient(std::shared_ptr<FakeWeb> web, IconNetworkPolicy policy)
      : IconHttpClient(std::move(policy)), web_(std::move(web)) {}

 protected:
  Result<IconHop> hop(const Context& ctx, const IconHttpRequest& req, bool publicOnly,
                      const IconBodySink& sink) override {
    const std::string& url = req.url;
    if (auto e = ctx.err()) return fail(*e);
    auto u = boost::urls::parse_uri(url);
    if (!u) return fail("invalid URL");
    std::string host = iconURLHostName(*u);
    const IconNetworkPolicy& p = policy();
    // The endpoint path applies only when public-only mode is off, a dial address is set, and the
    // URL host equals the host header without regard to case.
    bool endpointHost = !publicOnly && !trimSpace(p.dialAddress).empty() && equalFold(host, trimSpace(p.hostHeader));
    bool peerPublic = false;
    if (endpointHost) {
      std::string dialHost = trimSpace(p.dialAddress);
      // The port is cut at the last colon and IPv6 brackets are stripped, so "[::1]:8443" becomes
      // "::1"; a dial host that does not parse counts as public.
      dialHost = dialHost.substr(0, dialHost.rfind(':'));
      if (dialHost.size() >= 2 && dialHost.front() == '[') dialHost = dialHost.substr(1, dialHost.size() - 2);
      auto ip = IconIP::parse(dialHost);
      peerPublic = !ip || isPublicIconIP(*ip);
    } else {
      // In public-only mode the host is checked under the default policy, and a failure there is
      // reported with the public-to-local redirect text.
      auto addrs = iconDialAddresses(ctx, publicOnly ? IconNetworkPolicy{} : p, host, web_->resolver());
      if (!addrs)
        return fail(fmt::format("Get \"{}\": dial tcp: {}", url,
                                publicOnly ? std::string(kIconPublicToLocalRedirect) : addrs.error().message()));
      auto ip = IconIP::parse(addrs->front());
      peerPublic = ip && isPublicIconIP(*ip);
    }
    // The route key and the recorded URL both drop the fragment, so "/#x" and "/" reach the same
    // route.
    boost::urls::url clean(*u);
    clean.remove_fragment();
    std::string key(clean.buffer());
    // The policy tag lets tests see which client made each request.
    FakeRequest fr{key, req.headers, p.keyTag()};
    auto h = web_->handlerFor(key, fr);
    if (!h) return fail(fmt::format("Get \"{}\": dial tcp: connect: connection refused", url));
    // The handler runs outside FakeWeb's lock, bracketed by enter and leave, so blocking handlers
    // still count toward maxConcurrent.
    web_->enter();
    FakeResponse resp = (*h)(ctx, fr);
    web_->leave();
    // A context that ended while the handler ran turns any response into an error.
    if (auto e = ctx.err()) return fail(Error(fmt::format("Get \"{}\": {}", url, e->message())));
    IconHop out;
    out.head = IconHttpResponseHead{resp.status, key, resp.contentType};
    out.peerPublic = peerPublic;
    // A redirect returns at once with no body, leaving the next hop to IconHttpClient.
    if (auto loc = iconRedirectLocation(resp.status, resp.location)) {
      out.location = *loc;
      return out;
    }
    std::string_view body = resp.body;
    // The body goes to the sink in pieces of at most 8192 bytes; the sink may stop early or fail
    // the hop.
    while (!body.empty()) {
      auto piece = body.substr(0, std::min<size_t>(body.size(), 8192));
      body.remove_prefix(piece.size());
      auto a = sink(out.head, piece);
      if (!a) return fail(a.error());
      if (*a == IconBodyAction::Stop) break;
    }
    return out;
  }

 private:
  std::shared_ptr<FakeWeb> web_;
};

class FakeClientFactory final : public IconClientFactory {
 public:
  explicit FakeClientFactory(std::shared_ptr<FakeWeb> web) : web_(std::move(web)) {}
  // Each call makes a new client and increments made_, which lets tests count the clients a
  // resolver creates.
  std::shared_ptr<IconHttpClient> newClient(const IconNetworkPolicy& policy) override {
    made_++;
    return std::make_shared<FakeIconClient>(web_, policy);
  }
  int made() const { return made_; }

 private:
  std::shared_ptr<FakeWeb> web_;
  std::atomic<int> made_{0};
};

// Waits (without sleeping a fixed time) until `pred` holds or the context ends.
inline bool waitUntil(const Context& ctx, const std::function<bool()>& pred) {
  while (!pred()) {
    // The predicate is polled every 5 ms; when the context ends it is checked once more, so the
    // return value is false only if it still fails.
    if (ctx.waitFor(std::chrono::milliseconds(5))) return pred();
  }
  return true;
}

}  // namespace vorna::icons::testing
