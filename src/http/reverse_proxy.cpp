#include "http/reverse_proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/net_internal.h"

namespace vorna::http {

namespace bhttp = boost::beast::http;
using bsv = boost::beast::string_view;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBufSize = 32 * 1024;
constexpr std::uint32_t kMaxResponseHead = 1 << 20;

const char* const kHopHeaders[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                   "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                   "Upgrade"};

void removeHopByHop(Header& h) {
  for (const auto& v : std::vector<std::string>(h.values("Connection"))) {
    for (const auto& f : split(v, ",")) {
      std::string name = trim(f, " \t");
      if (!name.empty()) h.del(name);
    }
  }
  for (const char* name : kHopHeaders) h.del(name);
}

std::string upgradeType(const Header& h) {
  if (!headerValuesContainToken(h.values("Connection"), "Upgrade")) return "";
  return h.get("Upgrade");
}

class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  Header* header = nullptr;
  char* dst = nullptr;
  size_t cap = 0;
  size_t got = 0;

 private:
  void on_request_impl(bhttp::verb, bsv, bsv, int, boost::beast::error_code&) override {}
  void on_response_impl(int code, bsv, int, boost::beast::error_code&) override { status = code; }
  void on_field_impl(bhttp::field, bsv name, bsv value, boost::beast::error_code&) override {
    if (!header) return;  // trailers are not passed on
    header->addCanonical(canonicalHeaderKey(std::string_view(name.data(), name.size())),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override { header = nullptr; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  size_t take(bsv body, boost::beast::error_code& ec) {
    size_t k = std::min(body.size(), cap - got);
    if (k) std::memcpy(dst + got, body.data(), k);
    got += k;
    if (k < body.size()) ec = bhttp::error::need_buffer;
    return k;
  }
  size_t on_body_impl(bsv body, boost::beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, bsv, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bsv body, boost::beast::error_code& ec) override { return take(body, ec); }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// A connection to a backend with the bytes read from it but not yet used.
struct PooledConn {
  std::unique_ptr<Conn> conn;
  std::string key;
  std::string buf;
  size_t pos = 0;
  Clock::time_point idleSince{};
  bool reused = false;

  size_t avail() const { return buf.size() - pos; }
  const char* data() const { return buf.data() + pos; }
  Result<size_t> fill() {
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    // Grows without zero-filling the new room: the read overwrites it anyway,
    // and clearing 32 KiB per read was the largest cost of a small answer.
    size_t old = buf.size();
    Result<size_t> n = size_t(0);
    buf.resize_and_overwrite(old + kBufSize, [&](char* p, size_t) {
      n = conn->read(p + old, kBufSize);
      return old + (n ? *n : 0);
    });
    return n;
  }
};

// Closes a connection when a context is cancelled, for as long as it is armed.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, Conn* conn) : ctx_(ctx), state_(std::make_shared<State>()) {
    state_->conn = conn;
    auto st = state_;
    id_ = ctx_.onCancel([st] {
      std::lock_guard lk(st->mu);
      if (st->conn) st->conn->close();
      st->fired = true;
    });
  }
  ~CancelGuard() { disarm(); }
  void disarm() {
    if (!state_) return;
    ctx_.removeOnCancel(id_);
    std::lock_guard lk(state_->mu);
    state_->conn = nullptr;
  }
  bool fired() const {
    std::lock_guard lk(state_->mu);
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    Conn* conn = nullptr;
    bool fired = false;
  };
  Context ctx_;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool methodWantsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::string withDefaultPort(const URL& u) {
  std::string port = u.port();
  std::string host = u.hostname();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return net::joinHostPort(host, port);
}

}  // namespace

// ---- Transport ----

struct UpstreamTransport::Impl {
  UpstreamOptions opts;
  SSL_CTX* tlsCtx = nullptr;
  std::optional<ProxyEnvironment> env;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<PooledConn>>> idle;

  explicit Impl(UpstreamOptions o) : opts(std::move(o)) {
    tlsCtx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(tlsCtx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(tlsCtx);
    SSL_CTX_set_mode(tlsCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (opts.useEnvironmentProxy && opts.unixSocket.empty()) env = ProxyEnvironment::fromEnvironment();
  }
  ~Impl() {
    if (tlsCtx) SSL_CTX_free(tlsCtx);
  }

  std::unique_ptr<PooledConn> take(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto pc = std::move(list.back());
      list.pop_back();
      if (Clock::now() - pc->idleSince > opts.idleTimeout) continue;
      // A backend that closed (or spoke unasked) while idle is not reused.
      if (auto* fc = dynamic_cast<net::FdConn*>(pc->conn.get())) {
        char b;
        ssize_t k = ::recv(fc->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) continue;
      } else if (auto* tc = dynamic_cast<net::TlsConn*>(pc->conn.get())) {
        char b;
        ssize_t k = ::recv(tc->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) continue;
      }
      pc->reused = true;
      return pc;
    }
    return nullptr;
  }

  void put(std::unique_ptr<PooledConn> pc) {
    if (!pc || pc->avail() > 0) return;
    pc->idleSince = Clock::now();
    pc->conn->setReadDeadline(std::nullopt);
    std::lock_guard lk(mu);
    auto& list = idle[pc->key];
    if (list.size() >= opts.maxIdlePerTarget) return;
    list.push_back(std::move(pc));
  }

  Result<std::unique_ptr<Conn>> startTLS(int fd, const std::string& serverName) {
    SSL* ssl = SSL_new(tlsCtx);
    if (!ssl) return fail("tls: " + net::sslErrorText());
    auto conn = std::make_unique<net::TlsConn>(fd, ssl);
    unsigned char addrBuf[16];
    bool isIP = inet_pton(AF_INET, serverName.c_str(), addrBuf) == 1 || inet_pton(AF_INET6, serverName.c_str(), addrBuf) == 1;
    if (!isIP) SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (opts.insecureSkipVerify) {
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (isIP) X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
      else X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
    }
    auto st = conn->handshake(false, Clock::now() + opts.tlsHandshakeTimeout);
    if (!st) {
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK)
        return fail(Error(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr))));
      return fail(st.error().wrap("tls handshake"));
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

  // Opens a connection for `target` (through `proxy` when not empty).
  Result<std::unique_ptr<PooledConn>> dial(const URL& target, const std::string& key, const URL* proxy,
                                           const Context& ctx) {
    auto pc = std::make_unique<PooledConn>();
    pc->key = key;
    auto deadline = Clock::now() + opts.dialTimeout;
    if (!opts.unixSocket.empty()) {
      auto fd = net::dialUnix(opts.unixSocket);
      if (!fd) return fail(fd.error());
      pc->conn = std::make_unique<net::FdConn>(*fd, true);
      return pc;
    }
    std::string addr = proxy ? withDefaultPort(*proxy) : withDefaultPort(target);
    auto fd = net::dialTCP(addr, deadline, &ctx);
    if (!fd) return fail(fd.error());
    bool tls = target.scheme == "https";
    if (proxy && tls) {
      // Tunnel through the proxy, then speak TLS to the backend inside it.
      auto raw = std::make_unique<net::FdConn>(*fd);
      std::string hostport = withDefaultPort(target);
      std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", hostport, hostport);
      if (!proxy->user.empty()) {
        auto user = pathUnescape(proxy->user);
        req += "Proxy-Authorization: Basic " + base64(user ? *user : proxy->user) + "\r\n";
      }
      req += "\r\n";
      if (auto st = raw->write(req); !st) return fail(st.error().wrap("proxyconnect tcp"));
      std::string head;
      char c;
      raw->setReadDeadline(deadline);
      while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
        auto n = raw->read(&c, 1);
        if (!n || *n == 0) return fail("proxyconnect tcp: unexpected EOF");
        head.push_back(c);
      }
      raw->setReadDeadline(std::nullopt);
      if (head.size() < 12 || head.compare(9, 3, "200") != 0)
        return fail(fmt::format("proxyconnect tcp: {}", head.substr(0, head.find("\r\n"))));
      int rawFd = raw->fd();
      // Hand the descriptor over to the TLS connection.
      int dupFd = ::dup(rawFd);
      raw.reset();
      if (dupFd < 0) return fail(sysError("dup"));
      auto conn = startTLS(dupFd, target.hostname());
      if (!conn) return fail(conn.error());
      pc->conn = std::move(*conn);
      return pc;
    }
    if (tls && !proxy) {
      auto conn = startTLS(*fd, target.hostname());
      if (!conn) return fail(conn.error());
      pc->conn = std::move(*conn);
      return pc;
    }
    pc->conn = std::make_unique<net::FdConn>(*fd);
    return pc;
  }
};

UpstreamTransport::UpstreamTransport(UpstreamOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
UpstreamTransport::~UpstreamTransport() = default;

std::shared_ptr<UpstreamTransport> UpstreamTransport::shared() {
  static std::shared_ptr<UpstreamTransport> t = std::make_shared<UpstreamTransport>();
  return t;
}

std::shared_ptr<UpstreamTransport> UpstreamTransport::sharedFor(const UpstreamOptions& opts) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<UpstreamTransport>> cache;
  std::string key = fmt::format("{}|{}|{}", opts.unixSocket, opts.insecureSkipVerify, opts.useEnvironmentProxy);
  std::lock_guard lk(mu);
  auto& t = cache[key];
  if (!t) t = std::make_shared<UpstreamTransport>(opts);
  return t;
}

size_t UpstreamTransport::idleCount() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

void UpstreamTransport::closeIdle() {
  std::lock_guard lk(impl_->mu);
  impl_->idle.clear();
}

// The body of a backend's answer; returns its connection to the pool once read to the end.
class UpstreamBody {
 public:
  UpstreamBody(std::shared_ptr<UpstreamTransport::Impl> owner, std::unique_ptr<PooledConn> pc,
               std::unique_ptr<ResponseParser> parser, const Context& ctx)
      : owner_(std::move(owner)), pc_(std::move(pc)), parser_(std::move(parser)), guard_(ctx, pc_->conn.get()) {
    done_ = parser_->is_done();
    finishIfDone();
  }
  ~UpstreamBody() { guard_.disarm(); }

  Result<size_t> read(char* dst, size_t n) {
    if (done_ || n == 0) return size_t{0};
    if (!pc_) return fail("http: read on closed response body");
    ResponseParser& p = *parser_;
    p.dst = dst;
    p.cap = n;
    p.got = 0;
    for (;;) {
      if (pc_->avail() > 0) {
        boost::beast::error_code ec;
        size_t used = p.put(boost::asio::const_buffer(pc_->data(), pc_->avail()), ec);
        pc_->pos += used;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) return failed(Error("malformed response body: " + ec.message()));
        if (p.is_done()) {
          done_ = true;
          size_t got = p.got;
          finishIfDone();
          return got;
        }
        if (p.got > 0) return p.got;
        if (!ec && used > 0) continue;
      }
      auto r = pc_->fill();
      if (!r) return failed(guard_.fired() ? Error(Context::kCanceled, Context::kCanceled) : r.error());
      if (*r == 0) {
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) {
          done_ = true;
          keepAlive_ = false;
          finishIfDone();
          return p.got;
        }
        return failed(Error("unexpected EOF"));
      }
    }
  }

  // For upgrades: the connection and the bytes already read past the head.
  std::unique_ptr<PooledConn> takeConn() {
    guard_.disarm();
    return std::move(pc_);
  }
  bool done() const { return done_; }

 private:
  Result<size_t> failed(Error e) {
    if (pc_) pc_->conn->close();
    pc_.reset();
    return fail(std::move(e));
  }
  void finishIfDone() {
    if (!done_ || !pc_ || parser_->status == 101) return;  // an upgrade keeps its connection
    guard_.disarm();
    if (keepAlive_ && parser_->keep_alive() && parser_->status != 101) owner_->put(std::move(pc_));
    else pc_.reset();
  }

  std::shared_ptr<UpstreamTransport::Impl> owner_;
  std::unique_ptr<PooledConn> pc_;
  std::unique_ptr<ResponseParser> parser_;
  CancelGuard guard_;
  bool done_ = false;
  bool keepAlive_ = true;
};

ProxyResponse::ProxyResponse() = default;
ProxyResponse::~ProxyResponse() = default;

Result<std::string> ProxyResponse::readBody(size_t limit) {
  if (replaced_) {
    if (replaced_->size() > limit) return fail(Error("http: response body too large", kRequestBodyTooLargeKind));
    return *replaced_;
  }
  std::string out;
  if (stream) {
    char buf[16384];
    for (;;) {
      auto n = stream->read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (out.size() + *n > limit) return fail(Error("http: response body too large", kRequestBodyTooLargeKind));
      out.append(buf, *n);
    }
    stream.reset();
  }
  replaced_ = out;
  return out;
}

void ProxyResponse::replaceBody(std::string body) {
  header.set("Content-Length", std::to_string(body.size()));
  header.del("Transfer-Encoding");
  stream.reset();
  replaced_ = std::move(body);
}

Result<std::unique_ptr<ProxyResponse>> UpstreamTransport::roundTrip(const ProxyRequest& req, const Context& ctx) {
  Impl& t = *impl_;
  const URL& u = req.url;
  if (t.opts.unixSocket.empty()) {
    if (u.scheme != "http" && u.scheme != "https") return fail(fmt::format("unsupported protocol scheme {}", quote(u.scheme)));
    if (u.host.empty()) return fail("http: no Host in request URL");
  }
  std::optional<URL> proxy;
  if (t.env) {
    auto p = t.env->proxyFor(u.string());
    if (!p) return fail(p.error().wrap("proxyconnect"));
    if (!p->empty()) {
      auto pu = URL::parse(*p);
      if (!pu || pu->host.empty()) return fail(fmt::format("invalid proxy address {}", quote(*p)));
      if (pu->scheme != "http") return fail(fmt::format("proxy scheme {} is not supported", quote(pu->scheme)));
      proxy = *pu;
    }
  }
  std::string key = t.opts.unixSocket.empty()
                        ? fmt::format("{}://{}|{}", u.scheme, withDefaultPort(u), proxy ? proxy->host : "")
                        : "unix:" + t.opts.unixSocket;
  bool viaHttpProxy = proxy && u.scheme == "http";

  // The request head.
  std::string head;
  head.reserve(512);
  head += req.method;
  head += ' ';
  if (viaHttpProxy) {
    URL abs = u;
    abs.fragment.clear();
    head += abs.string();
  } else {
    head += u.requestURI();
  }
  head += " HTTP/1.1\r\nHost: ";
  head += req.host.empty() ? u.host : req.host;
  head += "\r\n";
  for (const auto& e : req.header) {
    if (e.name == "Host" || e.name == "Content-Length" || e.name == "Transfer-Encoding" || !isToken(e.name)) continue;
    for (const auto& v : e.values) {
      head += e.name;
      head += ": ";
      for (char c : v) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
      head += "\r\n";
    }
  }
  if (viaHttpProxy && !proxy->user.empty()) {
    auto user = pathUnescape(proxy->user);
    head += "Proxy-Authorization: Basic " + base64(user ? *user : proxy->user) + "\r\n";
  }
  bool hasBody = req.contentLength != 0 && req.in && req.in->body();
  bool chunked = hasBody && req.contentLength < 0;
  if (hasBody && !chunked) head += fmt::format("Content-Length: {}\r\n", req.contentLength);
  else if (chunked) head += "Transfer-Encoding: chunked\r\n";
  else if (methodWantsBody(req.method)) head += "Content-Length: 0\r\n";
  head += "\r\n";

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PooledConn> pc = t.take(key);
    if (!pc) {
      auto d = t.dial(u, key, proxy ? &*proxy : nullptr, ctx);
      if (!d) {
        if (ctx.done()) return fail(Error(Context::kCanceled, Context::kCanceled));
        return fail(d.error());
      }
      pc = std::move(*d);
    }
    bool reused = pc->reused;
    CancelGuard guard(ctx, pc->conn.get());
    // A reused connection that the backend closed meanwhile fails before any
    // answer; such a request is sent again on a new connection when it has no body.
    auto retryable = [&] { return reused && !hasBody && attempt == 0 && !ctx.done(); };

    Status st = pc->conn->write(head);
    if (st && hasBody) {
      char buf[kBufSize];
      int64_t sent = 0;
      for (;;) {
        auto n = const_cast<Request*>(req.in)->read(buf, sizeof buf);
        if (!n) return fail(n.error().wrap("read request body"));
        if (*n == 0) break;
        sent += static_cast<int64_t>(*n);
        if (chunked) {
          std::string frame = fmt::format("{:x}\r\n", *n);
          frame.append(buf, *n);
          frame += "\r\n";
          st = pc->conn->write(frame);
        } else {
          st = pc->conn->write(std::string_view(buf, *n));
        }
        if (!st) break;
      }
      if (st && chunked) st = pc->conn->write("0\r\n\r\n");
      if (st && !chunked && sent != req.contentLength) return fail("http: ContentLength mismatch with body length");
    }
    if (!st && retryable()) continue;
    // Even after a failed write the backend may have answered (say, 413).

    auto resp = std::make_unique<ProxyResponse>();
    resp->in = req.in;
    resp->outRequest = &req;
    std::unique_ptr<ResponseParser> parser;
    bool gotAny = false;
    Error readErr;
    bool ok = false;
    for (;;) {
      parser = std::make_unique<ResponseParser>();
      resp->header.clear();
      parser->header = &resp->header;
      parser->header_limit(kMaxResponseHead);
      parser->body_limit(boost::none);
      if (req.method == "HEAD") parser->skip(true);
      bool headDone = false;
      for (;;) {
        if (pc->avail() > 0) {
          gotAny = true;
          boost::beast::error_code ec;
          size_t used = parser->put(boost::asio::const_buffer(pc->data(), pc->avail()), ec);
          pc->pos += used;
          if (!ec && parser->is_header_done()) {
            headDone = true;
            break;
          }
          if (ec && ec != bhttp::error::need_more) {
            readErr = Error("malformed HTTP response: " + ec.message());
            break;
          }
        }
        auto n = pc->fill();
        if (!n) {
          readErr = guard.fired() ? Error(Context::kCanceled, Context::kCanceled) : n.error();
          break;
        }
        if (*n == 0) {
          readErr = guard.fired() ? Error(Context::kCanceled, Context::kCanceled)
                                  : Error(gotAny ? "unexpected EOF reading response head" : "EOF");
          break;
        }
      }
      if (!headDone) break;
      // Interim answers (100 Continue, 103 Early Hints) are skipped.
      if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
        parser->eager(true);
        continue;
      }
      ok = true;
      break;
    }
    if (!ok) {
      pc->conn->close();
      if (!gotAny && !st && retryable()) continue;
      if (!gotAny && retryable()) continue;
      if (!st && !gotAny) return fail(st.error());
      return fail(readErr);
    }
    guard.disarm();
    parser->eager(true);
    resp->status = parser->status;
    resp->stream = std::make_unique<UpstreamBody>(impl_, std::move(pc), std::move(parser), ctx);
    return resp;
  }
}

// ---- ReverseProxy ----

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = hasSuffix(a, "/");
  bool bslash = hasPrefix(b, "/");
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

ReverseProxy newSingleHostReverseProxy(const URL& target) {
  ReverseProxy p;
  p.director = [target](ProxyRequest& out) {
    out.url.scheme = target.scheme;
    out.url.host = target.host;
    // Join the paths, keeping an escaped form when either side has one.
    if (target.rawPath.empty() && out.url.rawPath.empty()) {
      out.url.path = singleJoiningSlash(target.path, out.url.path);
    } else {
      std::string ep = singleJoiningSlash(target.escapedPath(), out.url.escapedPath());
      (void)out.url.setEscapedPath(ep);
    }
    if (target.rawQuery.empty() || out.url.rawQuery.empty()) out.url.rawQuery = target.rawQuery + out.url.rawQuery;
    else out.url.rawQuery = target.rawQuery + "&" + out.url.rawQuery;
  };
  return p;
}

namespace {

void defaultErrorHandler(ResponseWriter& w, Request&, const Error& e) {
  log::printf("http: proxy error: {}", e.message());
  w.writeHeader(502);
}

// Copies bytes from one connection to the other until either side ends.
void pipeBytes(Conn& from, Conn& to) {
  char buf[kBufSize];
  for (;;) {
    auto n = from.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!to.write(std::string_view(buf, *n))) break;
  }
}

void handleUpgrade(ResponseWriter& w, Request& r, ProxyResponse& res, const std::string& reqUpType,
                   const std::function<void(ResponseWriter&, Request&, const Error&)>& onError) {
  std::string resUpType = upgradeType(res.header);
  if (!equalFold(reqUpType, resUpType)) {
    onError(w, r, Error(fmt::format("backend tried to switch protocol {} when {} was requested", quote(resUpType), quote(reqUpType))));
    return;
  }
  std::unique_ptr<PooledConn> back = res.stream->takeConn();
  if (!back) {
    onError(w, r, Error("internal error: 101 switching protocols response with no connection"));
    return;
  }
  for (const auto& e : res.header)
    for (const auto& v : e.values) w.header().add(e.name, v);
  auto hj = w.hijack();
  if (!hj) {
    onError(w, r, Error(fmt::format("can't switch protocols using non-Hijacker ResponseWriter: {}", hj.error().message())));
    return;
  }
  Conn& client = *hj->conn;
  Conn& backend = *back->conn;
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& e : res.header)
    for (const auto& v : e.values) head += e.name + ": " + v + "\r\n";
  head += "\r\n";
  head.append(back->data(), back->avail());
  back->pos = back->buf.size();
  if (!client.write(head)) return;
  if (!hj->buffered.empty() && !backend.write(hj->buffered)) return;
  backend.setReadDeadline(std::nullopt);
  // Either side ending ends both, as a WebSocket proxy should.
  std::thread up([&] {
    pipeBytes(client, backend);
    backend.close();
    client.close();
  });
  pipeBytes(backend, client);
  client.close();
  backend.close();
  up.join();
}

}  // namespace

void ReverseProxy::serve(ResponseWriter& w, Request& r) const {
  auto onError = errorHandler ? errorHandler : defaultErrorHandler;
  std::shared_ptr<UpstreamTransport> tr = transport ? transport : UpstreamTransport::shared();

  ProxyRequest out;
  out.method = r.method;
  out.url = r.url;
  out.host = r.host;
  out.header = r.header;
  out.contentLength = r.contentLength;
  out.in = &r;
  if (r.contentLength == 0) out.contentLength = 0;
  if (director) director(out);

  std::string reqUpType = upgradeType(out.header);
  removeHopByHop(out.header);
  out.header.del("Expect");  // the client's 100-continue is answered by us when the body is read
  if (headerValuesContainToken(r.header.values("Te"), "trailers")) out.header.set("Te", "trailers");
  if (!reqUpType.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", reqUpType);
  }
  // The socket peer's address goes on the end of X-Forwarded-For; a header
  // set to no values by the director means "send none".
  if (auto hp = net::splitHostPort(r.remoteAddr); hp) {
    const auto& prior = out.header.values("X-Forwarded-For");
    bool omit = out.header.has("X-Forwarded-For") && prior.empty();
    std::string ip = hp->first;
    if (!prior.empty()) ip = join(prior, ", ") + ", " + ip;
    if (!omit) out.header.set("X-Forwarded-For", ip);
    else out.header.del("X-Forwarded-For");
  }

  auto res = tr->roundTrip(out, r.ctx);
  if (!res) {
    onError(w, r, res.error());
    return;
  }
  ProxyResponse& resp = **res;
  if (resp.status == 101) {
    if (modifyResponse) {
      if (auto st = modifyResponse(resp); !st) {
        onError(w, r, st.error());
        return;
      }
    }
    handleUpgrade(w, r, resp, reqUpType, onError);
    return;
  }
  removeHopByHop(resp.header);
  if (modifyResponse) {
    if (auto st = modifyResponse(resp); !st) {
      onError(w, r, st.error());
      return;
    }
  }
  for (const auto& e : resp.header)
    for (const auto& v : e.values) w.header().add(e.name, v);
  w.writeHeader(resp.status);
  if (resp.replaced_) {
    if (!resp.replaced_->empty()) w.write(*resp.replaced_);
    w.flush();
    return;
  }
  if (!resp.stream) return;
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  for (;;) {
    auto n = resp.stream->read(buf.get(), kBufSize);
    if (!n) {
      // The backend failed mid-body: cut the client's answer short rather than
      // end it cleanly, so the client can tell it is incomplete.
      if (!r.ctx.done()) log::printf("httputil: ReverseProxy read error during body copy: {}", n.error().message());
      w.abort();
      return;
    }
    if (*n == 0) break;
    if (!w.write(std::string_view(buf.get(), *n))) return;  // the client went away
    w.flush();
  }
  w.flush();
}

Handler ReverseProxy::handler() const {
  ReverseProxy copy = *this;
  return [copy](ResponseWriter& w, Request& r) { copy.serve(w, r); };
}

}  // namespace vorna::http
