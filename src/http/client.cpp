/*
 * Sends outbound HTTP(S) requests through libcurl and turns curl's results into this code's
 * responses and Go-like errors. Client::send buffers a body under a size cap on top of
 * Client::sendStreaming, which follows redirects itself and runs each hop through
 * Transport::roundTrip. roundTrip takes a pooled (multi, easy) pair, configures it, and drives it
 * in runTransfer until it finishes, is cancelled or times out. curl's callbacks report the head,
 * body, upload and socket opening into one per-request Exchange. The Pool's idle slots and its
 * curl share handle, which holds the DNS cache and TLS sessions, are shared by every thread that
 * uses the Transport, under mutexes.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/url.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/blocking.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/url.h"

namespace vorna::http {

namespace urls = boost::urls;

// ---------------------------------------------------------------- URLs

namespace {

// Filled only by parseRequestURL; the port is always set, either to the explicit value or to 80 or
// 443 from the scheme.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // no brackets, lower case
  int port = 0;        // effective port
  bool hostIsIP = false;
};

Result<ParsedURL> parseRequestURL(std::string_view text) {
  auto r = urls::parse_uri(text);
  if (!r) return fail(fmt::format("parse {}: invalid URL", quote(redactURL(text))));
  ParsedURL p;
  p.scheme = toLower(std::string(r->scheme()));
  if (p.scheme != "http" && p.scheme != "https")
    return fail(fmt::format("unsupported protocol scheme {}", quote(std::string(r->scheme()))));
  p.host = toLower(std::string(r->host_address()));
  if (p.host.empty()) return fail("http: no Host in request URL");
  p.hostIsIP = r->host_type() == urls::host_type::ipv4 || r->host_type() == urls::host_type::ipv6;
  if (r->has_port()) {
    std::string ps(r->port());
    if (ps.empty()) {
      p.port = p.scheme == "https" ? 443 : 80;
    } else {
      int v = 0;
      for (char c : ps) {
        // The bound is tested before each digit is added, so a long digit string fails before v
        // can overflow. For "700000", v is 70000 after five digits and the sixth is refused.
        if (c < '0' || c > '9' || v > 65535) return fail(fmt::format("invalid port {} in URL", quote(ps)));
        v = v * 10 + (c - '0');
      }
      // Catches a final value that passed the per-digit test, such as 70000 from "70000".
      if (v > 65535) return fail(fmt::format("invalid port {} in URL", quote(ps)));
      p.port = v;
    }
  } else {
    p.port = p.scheme == "https" ? 443 : 80;
  }
  return p;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || hasSuffix(host, ".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// IP in CIDR (both text); false when either does not parse.
bool ipInCIDR(const std::string& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  std::string net = cidr.substr(0, slash);
  int bits = std::atoi(cidr.c_str() + slash + 1);
  std::array<unsigned char, 16> a{}, n{};
  int len = 0;
  in_addr a4{}, n4{};
  in6_addr a6{}, n6{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1 && inet_pton(AF_INET, net.c_str(), &n4) == 1) {
    std::memcpy(a.data(), &a4, 4);
    std::memcpy(n.data(), &n4, 4);
    len = 32;
  } else if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && inet_pton(AF_INET6, net.c_str(), &n6) == 1) {
    std::memcpy(a.data(), &a6, 16);
    std::memcpy(n.data(), &n6, 16);
    len = 128;
  } else {
    return false;
  }
  if (bits < 0 || bits > len) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
  }
  return true;
}

// The upper-case name wins, and a variable that is set but empty counts as unset.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

}  // namespace

// Only a parseable URL with a password is rebuilt, with the password replaced by "xxxxx". Anything
// else is returned unchanged.
std::string redactURL(std::string_view url) {
  auto r = urls::parse_uri_reference(url);
  if (!r || !r->has_password()) return std::string(url);
  urls::url u(*r);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

// Capitalises the method Go-style, so "POST" becomes "Post" and an empty method becomes "Get". The
// cause's kind and errno are kept.
Error urlError(std::string_view method, std::string_view url, const Error& cause) {
  std::string op = method.empty() ? "Get" : std::string(method);
  op = toLower(op);
  if (!op.empty()) op[0] = char(std::toupper(static_cast<unsigned char>(op[0])));
  return Error(fmt::format("{} {}: {}", op, quote(redactURL(url)), cause.message()), cause.kind(), cause.sysErrno());
}

// ---------------------------------------------------------------- proxy

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  ProxyEnvironment e;
  e.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = envAny("NO_PROXY", "no_proxy");
  // When REQUEST_METHOD is set, HTTP_PROXY is not applied to plain http URLs (see proxyFor).
  e.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return e;
}

// An empty string means "connect directly"; an error means a bad request URL or a bad proxy
// address. Loopback hosts and NO_PROXY matches bypass the proxy before the proxy address itself is
// validated.
Result<std::string> ProxyEnvironment::proxyFor(const std::string& url) const {
  auto p = parseRequestURL(url);
  if (!p) return fail(p.error());
  std::string proxy;
  if (p->scheme == "https") {
    proxy = httpsProxy;
  } else if (!cgi) {
    proxy = httpProxy;
  }
  proxy = trimSpace(proxy);
  if (proxy.empty()) return std::string();
  if (isLoopbackHost(p->host)) return std::string();

  // Entries are comma-separated and lower-cased. "*" disables the proxy for every host. A CIDR
  // entry matches IP hosts only. An IP entry needs an exact match. ".d" and "*.d" match
  // sub-domains only. A plain "d" matches d and its sub-domains, so "example.com" matches
  // "a.example.com" but not "badexample.com".
  for (std::string entry : split(noProxy, ",")) {
    entry = toLower(trimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return std::string();
    if (entry.find('/') != std::string::npos) {
      if (p->hostIsIP && ipInCIDR(p->host, entry)) return std::string();
      continue;
    }
    // Optional ":port" (an IPv6 literal may be bracketed).
    std::string host = entry;
    int port = 0;
    if (!entry.empty() && entry[0] == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = std::atoi(entry.c_str() + close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      host = entry.substr(0, colon);
      port = std::atoi(entry.c_str() + colon + 1);
    }
    // A port of 0, meaning none given or unparseable, makes the entry apply to every port.
    if (port != 0 && port != p->port) continue;
    in6_addr tmp{};
    bool entryIsIP = inet_pton(AF_INET, host.c_str(), &tmp) == 1 || inet_pton(AF_INET6, host.c_str(), &tmp) == 1;
    if (entryIsIP) {
      if (p->hostIsIP && host == p->host) return std::string();
      continue;
    }
    if (hasPrefix(host, "*.")) host = host.substr(1);
    if (hasPrefix(host, ".")) {
      // Sub-domains only.
      if (hasSuffix(p->host, host)) return std::string();
      continue;
    }
    if (p->host == host || hasSuffix(p->host, "." + host)) return std::string();
  }

  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto pu = urls::parse_uri(proxy);
  if (!pu || pu->host_address().empty())
    return fail(fmt::format("invalid proxy address {}: invalid URL", quote(redactURL(proxy))));
  std::string scheme = toLower(std::string(pu->scheme()));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return fail(fmt::format("invalid proxy address {}: unsupported scheme", quote(redactURL(proxy))));
  return proxy;
}

// The environment is read once, when the selector is made; every copy of the selector shares that
// snapshot.
ProxySelector environmentProxySelector() {
  auto env = std::make_shared<ProxyEnvironment>(ProxyEnvironment::fromEnvironment());
  return [env](const std::string& url) { return env->proxyFor(url); };
}

ProxySelector fixedProxySelector(std::string proxyURL) {
  return [proxyURL](const std::string&) -> Result<std::string> { return proxyURL; };
}

// ---------------------------------------------------------------- sentinels

Error stopReading() { return Error("stop reading body", "stop_reading"); }
// Sentinels are recognised by their kind, not their message text.
bool isStopReading(const Error& e) { return e.is("stop_reading"); }
Error useLastResponse() { return Error("net/http: use last response", "use_last_response"); }
bool isUseLastResponse(const Error& e) { return e.is("use_last_response"); }

// ---------------------------------------------------------------- transport

// One reusable (multi, easy) pair: the multi keeps the pair's idle connections.
// Outside the unnamed namespace because Transport::Pool, which the header
// declares, holds them.
struct CurlSlot {
  // The easy handle is detached from its multi before either is cleaned up.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~CurlSlot() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

// curl_global_init must run once per process before any handle is made; Transport's constructor
// guards it with this flag.
std::once_flag g_curlInit;

// Lets a cancellation wake the loop of an exchange from another thread.
struct Waker {
  // The cancellation callback can run on another thread. mu lets disarm and wake exclude each
  // other, so once disarm returns, a late cancel no longer touches a multi handle that may already
  // be back in the pool.
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void disarm() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

// Per-request state that curl's callbacks reach through their userdata pointer. It lives on
// roundTrip's stack and must outlive the transfer.
struct Exchange {
  const TransportOptions* opts = nullptr;
  const ClientRequest* req = nullptr;
  const HeadHandler* onHead = nullptr;
  CURL* easy = nullptr;

  ClientResponse resp;
  bool headDone = false;
  // Set when curl was asked for gzip, so headerCallback knows that curl decodes the body and the
  // encoding headers no longer apply.
  bool gzipAsked = false;
  BodySink sink;
  // A callback failure that becomes the request's error, as opposed to `stopped`, which marks a
  // clean early end requested with stopReading.
  std::optional<Error> abortErr;
  bool stopped = false;

  // Upload.
  BodyReader reader;
  // Bytes handed to curl so far. For an in-memory body it is also the read offset.
  size_t bodyOff = 0;
  bool uploadDone = false;

  // Address hook bookkeeping.
  std::string host;
  bool hostIsIP = false;
  // Set when a connectTo entry covers this host; the address hook is then not consulted.
  bool skipHook = false;
  std::string proxyHost;
  bool viaProxy = false;
  // Together with lastRefusal, lets curlFailure report the hook's refusal only when no address was
  // allowed at all.
  bool anyAllowed = false;
  std::optional<Error> lastRefusal;
};

std::string trimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// SHA-256 hex of the peer certificate's DER encoding. It is empty when there is no TLS session,
// the backend is not OpenSSL, or there is no certificate. SSL_get1 takes a reference, which
// X509_free releases.
std::string peerCertHash(CURL* easy) {
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return {};
  if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return {};
  SSL* ssl = static_cast<SSL*>(info->internals);
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out;
  if (len > 0) out = sha256Hex(std::string_view(reinterpret_cast<char*>(der), size_t(len)));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// curl calls this once per head line, including the blank line that ends a head. Returning 0,
// which is not the byte count, aborts the transfer.
size_t headerCallback(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t total = size * n;
  std::string line = trimCRLF(std::string_view(data, total));
  // After the final head, further lines are trailers and are ignored.
  if (ex->headDone) return total;  // trailers
  if (hasPrefix(line, "HTTP/")) {
    // A new head (after 1xx or a proxy's answer): start over.
    ex->resp.headers.clear();
    auto sp = line.find(' ');
    ex->resp.proto = line.substr(0, sp);
    if (ex->resp.proto == "HTTP/2" || ex->resp.proto == "HTTP/2.0") ex->resp.proto = "HTTP/2.0";
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    // "HTTP/1.1 404 Not Found" gives proto "HTTP/1.1", status 404 and statusText "Not Found". A
    // line with no space gives status 0.
    ex->resp.status = std::atoi(rest.c_str());
    auto sp2 = rest.find(' ');
    ex->resp.statusText = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    return total;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      ex->resp.headers.add(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
    }
    return total;
  }
  // End of a head.
  if (ex->resp.status >= 100 && ex->resp.status < 200 && ex->resp.status != 101) return total;
  ex->headDone = true;
  auto& r = ex->resp;
  std::string cl = r.headers.get("Content-Length");
  r.contentLength = -1;
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // Only a fully numeric, non-negative value is taken; otherwise the length stays -1, meaning
    // unknown.
    if (end && *end == 0 && v >= 0) r.contentLength = v;
  }
  // curl decodes gzip itself, so the encoding and length headers would describe bytes the caller
  // never sees. They are removed and the length becomes unknown.
  if (ex->gzipAsked && equalFold(trimSpace(r.headers.get("Content-Encoding")), "gzip")) {
    r.headers.del("Content-Encoding");
    r.headers.del("Content-Length");
    r.contentLength = -1;
    r.uncompressed = true;
  }
  r.peerCertSHA256 = peerCertHash(ex->easy);
  if (ex->onHead && *ex->onHead) {
    auto sink = (*ex->onHead)(r);
    // stopReading ends the transfer cleanly; any other error becomes the request's failure.
    if (!sink) {
      if (isStopReading(sink.error())) {
        ex->stopped = true;
      } else {
        ex->abortErr = sink.error();
      }
      return 0;
    }
    ex->sink = std::move(*sink);
  }
  return total;
}

size_t writeCallback(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t total = size * n;
  // With no sink, the body is consumed and dropped.
  if (!ex->sink) return total;
  auto st = ex->sink(std::string_view(data, total));
  if (!st) {
    if (isStopReading(st.error())) {
      ex->stopped = true;
    } else {
      ex->abortErr = st.error();
    }
    return 0;
  }
  return total;
}

// Feeds the upload either from the streaming reader or from req.body. A reader error becomes
// abortErr and aborts the transfer.
size_t readCallback(char* buf, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t cap = size * n;
  if (ex->reader) {
    auto got = ex->reader(buf, cap);
    if (!got) {
      ex->abortErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    // Clamps a reader that claims more bytes than the buffer holds.
    size_t k = std::min(*got, cap);
    ex->bodyOff += k;
    // Done when the reader returns 0, or when a known length is reached. For example, a
    // contentLength of 10 read in chunks of 6 and 4 is done after the second chunk.
    if (k == 0 || (ex->req->contentLength >= 0 && int64_t(ex->bodyOff) >= ex->req->contentLength)) ex->uploadDone = true;
    return k;
  }
  const std::string& body = ex->req->body;
  size_t left = body.size() - ex->bodyOff;
  size_t k = std::min(left, cap);
  std::memcpy(buf, body.data() + ex->bodyOff, k);
  ex->bodyOff += k;
  if (ex->bodyOff >= body.size()) ex->uploadDone = true;
  return k;
}

// The address hook sees only TCP connects over IPv4 or IPv6, never unix sockets or targets
// rerouted by connectTo. A refusal returns CURL_SOCKET_BAD, so curl can try the next resolved
// address, and the refusal is remembered for curlFailure.
curl_socket_t openSocketCallback(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && ex->opts->addressHook && !ex->skipHook &&
      (addr->family == AF_INET || addr->family == AF_INET6)) {
    DialInfo info;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr->family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
      info.port = ntohs(sa->sin_port);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
      info.port = ntohs(sa->sin6_port);
    }
    info.ip = buf;
    info.viaProxy = ex->viaProxy;
    // Through a proxy, the connection goes to the proxy, so the hook is judged on the proxy's
    // host.
    info.host = ex->viaProxy ? ex->proxyHost : ex->host;
    in6_addr tmp{};
    info.hostIsIP = inet_pton(AF_INET, info.host.c_str(), &tmp) == 1 || inet_pton(AF_INET6, info.host.c_str(), &tmp) == 1;
    auto st = ex->opts->addressHook(info);
    if (!st) {
      ex->lastRefusal = Error(st.error().message(), kAddressRefusedKind);
      return CURL_SOCKET_BAD;
    }
    ex->anyAllowed = true;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by child processes across exec.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// A name set with no value counts as absent (and suppresses curl's default).
bool hasValues(const Header& h, std::string_view name) { return !h.values(name).empty(); }

// Brackets IPv6 hosts: "::1" with 443 gives "[::1]:443".
std::string hostPort(const std::string& host, long port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// Keeps up to maxIdle idle slots, whose multis hold their idle connections. The share handle gives
// every transfer of this Transport one DNS cache and TLS session store, each locked by its own
// mutex.
struct Transport::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<CurlSlot>> idle;
  size_t maxIdle = 8;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Pool() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    // The modulo keeps any lock-data value inside the array.
    static_cast<Pool*>(ud)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<Pool*>(ud)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // Reuses the most recently returned slot under the lock, and creates a new one outside it. It
  // returns null when curl cannot make either handle.
  std::unique_ptr<CurlSlot> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<CurlSlot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }
  void give(std::unique_ptr<CurlSlot> s) {
    // Declared before the lock guard, so a surplus slot is destroyed after the mutex has been
    // released.
    std::unique_ptr<CurlSlot> drop;
    std::lock_guard lk(mu);
    if (idle.size() < maxIdle) {
      idle.push_back(std::move(s));
    } else {
      drop = std::move(s);
    }
  }
};

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  pool_ = std::make_unique<Pool>();
}

Transport::~Transport() = default;

// Idle slots are swapped out under the lock and destroyed after it is released. Slots in use by a
// running request are not touched.
void Transport::closeIdleConnections() {
  std::vector<std::unique_ptr<CurlSlot>> drop;
  std::lock_guard lk(pool_->mu);
  drop.swap(pool_->idle);
}

Result<std::string> Transport::proxyFor(const std::string& url) const {
  // A transfer over a unix socket never uses a proxy.
  if (!opts_.proxy || !opts_.unixSocket.empty()) return std::string();
  return opts_.proxy(url);
}

namespace {

Error contextError(const Context& ctx) {
  auto e = ctx.err();
  // A cancelled context maps to the canceled kind; any other end counts as a deadline.
  if (e && e->is(Context::kCanceled)) return Error(Context::kCanceled, kCanceledKind);
  return Error(Context::kDeadlineExceeded, kTimeoutKind);
}

// The kind of a failed connect by its errno (none for other causes).
std::string connectKind(long osErr) {
  switch (osErr) {
    case ECONNREFUSED: return kConnectionRefusedKind;
    case EHOSTUNREACH:
    case ENETUNREACH: return kUnreachableKind;
    default: return {};
  }
}

// Go-like texts for curl's failures (the detail a person may read), with the
// failure's kind for callers that classify it.
Error curlFailure(CURLcode code, const Exchange& ex, CURL* easy, const char* errbuf, const std::string& proxy,
                  const std::string& host, int port) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  char* ipp = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ipp);
  long pport = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &pport);
  std::string where;
  if (!ex.opts->unixSocket.empty()) {
    where = "dial unix " + ex.opts->unixSocket;
  } else if (ipp && *ipp && pport > 0) {
    where = "dial tcp " + hostPort(ipp, pport);
  } else if (!proxy.empty()) {
    auto pu = urls::parse_uri(proxy);
    long pp = 80;
    std::string ph;
    if (pu) {
      ph = std::string(pu->host_address());
      if (pu->has_port() && !pu->port().empty()) {
        pp = std::atol(std::string(pu->port()).c_str());
      } else if (pu->scheme() == "https") {
        pp = 443;
      } else if (hasPrefix(std::string(pu->scheme()), "socks")) {
        pp = 1080;
      }
    }
    where = "dial tcp " + hostPort(ph, pp);
  } else {
    where = "dial tcp " + hostPort(host, port);
  }
  std::string pre = proxy.empty() ? "" : "proxyconnect tcp: ";
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // When the address hook refused every address, its refusal is the error, not curl's generic
      // connect failure.
      if (ex.lastRefusal && !ex.anyAllowed) return *ex.lastRefusal;
      if (osErr != 0) return Error(fmt::format("{}{}: connect: {}", pre, where, errnoText(int(osErr))), connectKind(osErr), int(osErr));
      return Error(fmt::format("{}{}: connect: {}", pre, where, detail));
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("dial tcp: lookup {}: no such host", host), kNoSuchHostKind);
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string ph;
      if (auto pu = urls::parse_uri(proxy)) ph = std::string(pu->host_address());
      return Error(fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", ph), kNoSuchHostKind);
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connectT = 0, appT = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectT);
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appT);
      // A connect time of zero means the time-out struck while dialing, so it is reported as a
      // dial i/o timeout.
      if (connectT == 0) return Error(fmt::format("{}{}: i/o timeout", pre, where), kTimeoutKind);
      return Error(fmt::format("net/http: timeout ({})", detail), kTimeoutKind);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error(fmt::format("tls: failed to verify certificate: x509: {}", detail), kCertificateKind);
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Error("tls: peer certificate does not match the pinned public key", kCertificateKind);
    case CURLE_SSL_CACERT_BADFILE:
      return Error(fmt::format("tls: cannot load CA certificate file: {}", detail), kCertificateKind);
    case CURLE_SSL_CONNECT_ERROR:
      // These OpenSSL texts appear when the peer answers the handshake with something that is not
      // TLS, for example plain HTTP.
      if (contains(detail, "wrong version number") || contains(detail, "packet length too long"))
        return Error("tls: first record does not look like a TLS handshake", kProtocolMismatchKind);
      return Error(fmt::format("tls: handshake failed: {}", detail));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(fmt::format("malformed HTTP response ({})", detail), kProtocolMismatchKind);
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF", kConnectionResetKind);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr == ECONNRESET)
        return Error(fmt::format("read tcp {}: connection reset by peer", where.substr(9)), kConnectionResetKind, ECONNRESET);
      if (osErr != 0) return Error(fmt::format("{}: {}", code == CURLE_RECV_ERROR ? "read" : "write", errnoText(int(osErr))), {}, int(osErr));
      return Error(fmt::format("{}: {}", code == CURLE_RECV_ERROR ? "read" : "write", detail));
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error(fmt::format("http2: {}", detail));
    default:
      return Error(fmt::format("{} ({})", curl_easy_strerror(code), detail));
  }
}

}  // namespace

namespace {

// Connection, TLS and time-out settings of one transfer; returns the
// CONNECT_TO list (the caller frees it).
curl_slist* setConnectionOptions(CURL* easy, const TransportOptions& o, const std::string& url, const std::string& proxy,
                                 CURLSH* share, char* errbuf, curl_slist** pinsOut) {
  // curl writes into errbuf during the transfer, so the buffer must outlive it. Redirects are left
  // to Client, and NOSIGNAL keeps curl from using signals in a multithreaded process.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  // An empty string makes curl connect directly, without consulting its own proxy environment
  // variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // Keeps the proxy's CONNECT reply out of headerCallback.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.connectTimeout.count() > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(o.connectTimeout.count()));
  if (o.keepAlive.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, long(o.keepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, long(o.keepAlive.count()));
  }
  if (o.idleConnTimeout.count() > 0) curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(o.idleConnTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, o.verifyTLS ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, o.verifyTLS ? 2L : 0L);
  if (!o.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.caFile.c_str());
  if (!o.pinnedPublicKey.empty()) curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, o.pinnedPublicKey.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, o.http2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  if (!o.unixSocket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
  curl_slist* connectTo = nullptr;
  for (const auto& ct : o.connectTo) {
    std::string th = ct.targetHost.find(':') != std::string::npos ? "[" + ct.targetHost + "]" : ct.targetHost;
    // Each entry reads "host:port:target:targetport"; an empty port field applies to any port or
    // keeps the port, and an IPv6 target is bracketed.
    std::string entry = fmt::format("{}:{}:{}:{}", ct.host, ct.port ? std::to_string(ct.port) : "", th,
                                    ct.targetPort ? std::to_string(ct.targetPort) : "");
    connectTo = curl_slist_append(connectTo, entry.c_str());
  }
  if (connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_slist* pins = nullptr;
  for (const auto& pin : o.resolve) {
    std::string addrs;
    for (const auto& a : pin.addresses) {
      if (!addrs.empty()) addrs += ',';
      addrs += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    if (addrs.empty()) continue;
    // Each entry reads "host:port:addr1,addr2" with IPv6 addresses bracketed; a pin with no
    // addresses is skipped.
    pins = curl_slist_append(pins, fmt::format("{}:{}:{}", pin.host, pin.port, addrs).c_str());
  }
  // curl reads the list when the transfer starts; the caller frees it after.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, pins);
  *pinsOut = pins;
  return connectTo;
}

void setCallbacks(CURL* easy, Exchange& ex) {
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocketCallback);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
}

// Method and body; returns whether a body is sent.
bool setMethodAndBody(CURL* easy, const ClientRequest& req, const std::string& method, Exchange& ex) {
  bool hasBody = req.getBody ? true : !req.body.empty();
  bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hasBody || bodyMethod) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
    // With getBody, a contentLength of -1 leaves the size unknown to curl.
    curl_off_t len = req.getBody ? curl_off_t(req.contentLength) : curl_off_t(req.body.size());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, len);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // With nothing to upload, the request counts as sent at once, which starts the response-header
  // clock in runTransfer.
  if (!hasBody) ex.uploadDone = true;
  return hasBody || bodyMethod;
}

// Headers: exactly the caller's, nothing of curl's own defaults. Returns the
// list to free.
curl_slist* setRequestHeaders(CURL* easy, const ClientRequest& req, const std::string& method, bool sendsBody,
                              Exchange& ex) {
  curl_slist* headers = nullptr;
  for (const auto& entry : req.headers) {
    const std::string& k = entry.name;
    // curl frames the request itself, so caller-set framing headers are dropped.
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") || equalFold(k, "Connection")) continue;
    for (const auto& v : entry.values) {
      // curl sends "Name;" as a header with an empty value, and "Name:" removes its own default
      // header of that name.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  if (!hasValues(req.headers, "Accept")) headers = curl_slist_append(headers, "Accept:");
  // An empty Expect keeps curl from waiting for 100-continue before the body.
  if (!hasValues(req.headers, "Expect")) headers = curl_slist_append(headers, "Expect:");
  if (sendsBody && !hasValues(req.headers, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // gzip is requested only when the caller set neither Accept-Encoding nor Range, and never for
  // HEAD; curl then decodes the body.
  if (!hasValues(req.headers, "Accept-Encoding") && !hasValues(req.headers, "Range") && method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    ex.gzipAsked = true;
  }
  return headers;
}

// Runs the transfer on the slot's multi handle, so that a cancellation wakes
// it at once; the error of the loop itself (cancelled, head time-out), if any.
std::optional<Error> runTransfer(CURLM* multi, CURL* easy, const Context& ctx, const TransportOptions& o, Exchange& ex) {
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  uint64_t cbid = ctx.onCancel([waker] { waker->wake(); });

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> sentAt;
  std::optional<Error> loopErr;
  int running = 1;
  while (true) {
    curl_multi_perform(multi, &running);
    if (!running) break;
    if (ex.abortErr) break;
    if (ctx.done()) {
      loopErr = contextError(ctx);
      break;
    }
    int waitMs = 200;
    if (!ex.headDone && o.responseHeaderTimeout.count() > 0) {
      // The header clock starts once the upload is done and curl reports a nonzero pre-transfer
      // time, meaning sending has begun.
      if (!sentAt && ex.uploadDone) {
        curl_off_t pre = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0) sentAt = Clock::now();
      }
      if (sentAt) {
        auto left = *sentAt + o.responseHeaderTimeout - Clock::now();
        if (left <= Clock::duration::zero()) {
          loopErr = Error("net/http: timeout awaiting response headers", kTimeoutKind);
          break;
        }
        // For example, with 30 s allowed and 50 ms left, the wait is min(200, 51) = 51 ms.
        waitMs = int(std::min<int64_t>(waitMs, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      } else {
        waitMs = 20;
      }
    }
    if (auto rem = ctx.remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1;
      // At least 1 ms, so a nearly expired context does not make the poll spin.
      waitMs = int(std::max<int64_t>(1, std::min<int64_t>(waitMs, ms)));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  // The callback is removed and the waker disarmed before the caller can return the slot to the
  // pool.
  ctx.removeOnCancel(cbid);
  waker->disarm();
  return loopErr;
}

// curl's verdict on the transfer once it left the multi handle.
std::pair<bool, CURLcode> transferDone(CURLM* multi, CURL* easy) {
  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      code = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return {finished, code};
}

}  // namespace

// Blocks the calling thread. An error from a callback wins over a loop error; a stopReading end
// counts as success; then a curl code, an unfinished transfer, or a missing head is reported, in
// that order.
Result<ClientResponse> Transport::roundTrip(const Context& ctx, const ClientRequest& req, const HeadHandler& onHead) {
  assertMayBlock("outbound request");
  if (ctx.done()) return fail(contextError(ctx));
  auto parsed = parseRequestURL(req.url);
  if (!parsed) return fail(parsed.error());
  std::string method = req.method.empty() ? "GET" : toUpper(req.method);

  std::string proxy;
  if (opts_.proxy && opts_.unixSocket.empty()) {
    auto p = opts_.proxy(req.url);
    if (!p) return fail(p.error().wrap("proxyconnect tcp"));
    proxy = *p;
  }

  auto slot = pool_->take();
  if (!slot) return fail("http: cannot create a transfer handle");
  CURL* easy = slot->easy;
  // The easy handle may carry the previous request's options; the reset clears them.
  curl_easy_reset(easy);

  Exchange ex;
  ex.opts = &opts_;
  ex.req = &req;
  ex.onHead = &onHead;
  ex.easy = easy;
  ex.host = parsed->host;
  ex.hostIsIP = parsed->hostIsIP;
  ex.resp.url = req.url;
  for (const auto& ct : opts_.connectTo)
    if (equalFold(ct.host, parsed->host) && (ct.port == 0 || ct.port == parsed->port)) ex.skipHook = true;
  if (!proxy.empty()) {
    ex.viaProxy = true;
    if (auto pu = urls::parse_uri(proxy)) ex.proxyHost = toLower(std::string(pu->host_address()));
  }
  if (req.getBody) {
    auto r = req.getBody();
    if (!r) return fail(r.error());
    ex.reader = std::move(*r);
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* pins = nullptr;
  curl_slist* connectTo = setConnectionOptions(easy, opts_, req.url, proxy, pool_->share, errbuf, &pins);
  setCallbacks(easy, ex);
  bool sendsBody = setMethodAndBody(easy, req, method, ex);
  curl_slist* headers = setRequestHeaders(easy, req, method, sendsBody, ex);

  std::optional<Error> loopErr = runTransfer(slot->multi, easy, ctx, opts_, ex);
  auto [finished, code] = transferDone(slot->multi, easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  // The RESOLVE pointer is cleared before its list is freed, because the easy handle goes back
  // into the pool.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(pins);
  ClientResponse resp = std::move(ex.resp);
  std::optional<Error> err;
  if (ex.abortErr) {
    err = ex.abortErr;
  } else if (loopErr) {
    err = loopErr;
  } else if (ex.stopped) {
    // The caller ended the body early: success.
  } else if (finished && code != CURLE_OK) {
    err = curlFailure(code, ex, easy, errbuf, proxy, parsed->host, parsed->port);
  } else if (!finished) {
    err = Error("http: transfer did not finish");
  } else if (!ex.headDone) {
    err = Error("malformed HTTP response (no response head)", kProtocolMismatchKind);
  }
  // An interrupted transfer leaves its connection unusable; curl drops it.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  pool_->give(std::move(slot));
  if (err) return fail(*err);
  return resp;
}

// ---------------------------------------------------------------- client

Client::Client(std::shared_ptr<RoundTripper> transport, ClientOptions opts)
    : transport_(std::move(transport)), opts_(std::move(opts)) {}

Client::Client(TransportOptions topts, ClientOptions copts)
    : transport_(std::make_shared<Transport>(std::move(topts))), opts_(std::move(copts)) {}

namespace {

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Returns "" for an unparseable URL.
std::string hostOf(const std::string& url) {
  auto r = urls::parse_uri(url);
  if (!r) return {};
  return toLower(std::string(r->host_address()));
}

}  // namespace

// A negative maxBodyBytes means no limit. Without truncation, a declared Content-Length over the
// cap fails before any body is read. With truncation, for a cap of 10, a 6-byte chunk and then an
// 8-byte chunk keep 10 bytes, set truncated and stop reading.
Result<ClientResponse> Client::send(const Context& ctx, const ClientRequest& req) const {
  std::string body;
  bool truncated = false;
  int64_t cap = opts_.maxBodyBytes;
  bool truncate = opts_.truncateBody;
  auto onHead = [&](ClientResponse& head) -> Result<BodySink> {
    // 204, 304 and HEAD answers carry no body, so their Content-Length is not checked against the
    // cap.
    bool bodyless = head.status == 204 || head.status == 304 || equalFold(req.method, "HEAD");
    if (cap >= 0 && !truncate && !bodyless && head.contentLength > cap)
      return std::unexpected(Error("http: response body too large", kBodyTooLargeKind));
    // The sink appends into send's local `body`, which outlives the whole streaming call.
    return BodySink([&, cap, truncate](std::string_view chunk) -> Status {
      if (cap >= 0 && int64_t(body.size() + chunk.size()) > cap) {
        if (!truncate) return std::unexpected(Error("http: response body too large", kBodyTooLargeKind));
        body.append(chunk.substr(0, size_t(cap - int64_t(body.size()))));
        truncated = true;
        return std::unexpected(stopReading());
      }
      body.append(chunk);
      return {};
    });
  };
  auto r = sendStreaming(ctx, req, onHead);
  if (!r) return r;
  r->body = std::move(body);
  r->truncated = truncated;
  return r;
}

Result<ClientResponse> Client::sendStreaming(const Context& parent, const ClientRequest& first, const HeadHandler& onHead) const {
  // One client time-out covers every redirect hop, not each hop separately.
  Context ctx = opts_.timeout.count() > 0 ? parent.withTimeout(opts_.timeout) : parent;
  ClientRequest req = first;
  req.method = req.method.empty() ? "GET" : toUpper(req.method);
  std::string opMethod = req.method;
  std::vector<std::string> via;

  auto finishErr = [&](const Error& e, const std::string& url, bool headSeen) -> Error {
    Error cause = e;
    // The "Client.Timeout" note is added only when the client's own time-out fired, not the parent
    // context's.
    if (e.is(kTimeoutKind) && opts_.timeout.count() > 0 && !parent.done() && ctx.done())
      cause = Error(fmt::format("{} (Client.Timeout exceeded while {})", e.message(),
                                headSeen ? "reading body" : "awaiting headers"),
                    kTimeoutKind, e.sysErrno());
    return urlError(opMethod, url, cause);
  };

  while (true) {
    via.push_back(req.url);
    std::optional<ClientRequest> nextReq;
    std::optional<Error> redirectErr;
    bool headSeen = false;
    // Runs for each hop's head. A followed redirect stops the body with stopReading and leaves the
    // next request in nextReq; otherwise the head goes to the caller's onHead.
    HeadHandler hop = [&](ClientResponse& head) -> Result<BodySink> {
      headSeen = true;
      head.url = req.url;
      if (opts_.followRedirects && isRedirect(head.status) && head.headers.has("Location")) {
        std::string location = head.headers.get("Location");
        // Resolved on the encoded path, so an encoded "/" never takes part
        // in removing dot segments.
        auto base = URL::parse(req.url);
        auto ref = URL::parse(location);
        if (!base || !ref || !base->isAbs()) {
          redirectErr = urlError(opMethod, req.url, Error(fmt::format("failed to parse Location header {}", quote(location))));
          return std::unexpected(stopReading());
        }
        URL next = base->resolveReference(*ref);
        next.fragment.clear();
        ClientRequest nreq = req;
        nreq.url = next.string();
        // 301, 302 and 303 turn other methods into GET (HEAD stays HEAD) and drop the body; 307
        // and 308 keep the method and body.
        if (head.status == 301 || head.status == 302 || head.status == 303) {
          if (nreq.method != "GET" && nreq.method != "HEAD") nreq.method = "GET";
          nreq.body.clear();
          nreq.getBody = nullptr;
          nreq.contentLength = -1;
          nreq.headers.del("Content-Type");
        }
        if (!equalFold(hostOf(nreq.url), hostOf(req.url))) {
          // Credentials meant for one host never follow a redirect to another.
          nreq.headers.del("Authorization");
          nreq.headers.del("Www-Authenticate");
          nreq.headers.del("Cookie");
        }
        // Host is dropped so that the next hop takes it from its own URL.
        nreq.headers.del("Host");
        RedirectInfo info{nreq.url, nreq.method, head.status, via};
        bool handBack = false;
        if (opts_.checkRedirect) {
          auto c = opts_.checkRedirect(info);
          if (!c) {
            if (!isUseLastResponse(c.error())) {
              redirectErr = urlError(opMethod, nreq.url, c.error());
              return std::unexpected(stopReading());
            }
            // useLastResponse hands the redirect answer itself to the caller's onHead.
            handBack = true;
          }
        } else if (int(via.size()) >= opts_.maxRedirects) {
          redirectErr = urlError(opMethod, nreq.url, Error(fmt::format("stopped after {} redirects", opts_.maxRedirects)));
          return std::unexpected(stopReading());
        }
        if (!handBack) {
          // The body of a redirect that is followed is not wanted.
          nextReq = std::move(nreq);
          return std::unexpected(stopReading());
        }
      }
      // With no caller handler, an empty sink discards the body.
      if (!onHead) return BodySink();
      return onHead(head);
    };
    auto resp = transport_->roundTrip(ctx, req, hop);
    if (!resp) return fail(finishErr(resp.error(), req.url, headSeen));
    // A redirect error ended the transfer with stopReading, which roundTrip treats as success, so
    // it is checked only here.
    if (redirectErr) return fail(*redirectErr);
    if (!nextReq) {
      resp->url = req.url;
      return resp;
    }
    req = std::move(*nextReq);
  }
}

}  // namespace vorna::http
