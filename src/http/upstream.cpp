/*
 * Opens pooled connections from the proxy to its backends and lends them to requests. Each target
 * has one HostPool, and each event loop has its own idle list and wait queues in it. acquire
 * reuses an idle connection or takes a dial slot and starts a Dialer. A Dialer resolves, connects,
 * tunnels and runs TLS, then reports through dialed and dialDone. release, handOut and wakeWaiter
 * pass returned connections and freed dial slots to queued requests in arrival order. A
 * once-a-second tick on each loop trims the idle connections that recent demand does not justify.
 */
#include "http/upstream.h"

#include <algorithm>
#include <condition_variable>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "base/net_address.h"
#include "base/strings.h"
#include "http/message_parser.h"
#include "http/net_internal.h"

namespace vorna::http {

using namespace detail;
namespace asio = boost::asio;

namespace {

std::string withDefaultPort(const URL& u) {
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return vorna::joinHostPort(u.hostname(), port);
}

std::string base64(std::string_view s) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a NUL. For 4
  // input bytes the buffer is 4*2+1 = 9, and n comes back as 8, which drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string detail::proxyAuthorization(const URL& proxy) {
  // The user part is taken URL-unescaped when that succeeds, else exactly as it stands.
  auto user = pathUnescape(proxy.user);
  return "Basic " + base64(user ? *user : proxy.user);
}

namespace {

// "dial tcp 127.0.0.1:1: connect: connection refused", as Go words it.
Error dialError(std::string_view what, std::string_view addr, const ErrorCode& ec) {
  // The dial timer aborts pending operations by closing the socket, so an aborted or timed-out
  // error is reported as an i/o timeout with the timeout kind and ETIMEDOUT.
  if (ec == asio::error::operation_aborted || ec == asio::error::timed_out)
    return Error(fmt::format("dial {} {}: i/o timeout", what, addr), kIOTimeoutKind, ETIMEDOUT);
  std::string msg = ec.message();
  // The system message is lower-cased at its first letter, for example "Connection refused"
  // becomes "connection refused".
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(fmt::format("dial {} {}: connect: {}", what, addr, msg), "", ec.value());
}

// The public key of the peer's certificate, as base64 of its SHA-256.
std::string peerKeyPin(SSL* ssl) {
  // The get1 call takes a reference that the X509_free at the end gives back. The key returned by
  // get0 is borrowed and is not freed.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "";
  EVP_PKEY* key = X509_get0_pubkey(cert);
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the DER encoding of the key, and OPENSSL_free releases it. If there is no
  // key or encoding fails, len is not positive and the pin stays empty, which never matches a
  // configured pin.
  int len = key ? i2d_PUBKEY(key, &der) : -1;
  std::string pin;
  if (len > 0) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
    pin = base64(std::string_view(reinterpret_cast<char*>(md), mdLen));
  }
  OPENSSL_free(der);
  X509_free(cert);
  return pin;
}

// One dial: resolve, connect (through a proxy tunnel when asked), TLS, all
// bounded by the dial and handshake time-outs.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(std::shared_ptr<UpstreamTransport::Impl> t, EventLoop& l, std::shared_ptr<HostPool> h,
         std::shared_ptr<ConnTicket> tk)
      : t_(std::move(t)), loop_(l), host_(std::move(h)), ticket_(std::move(tk)), target_(ticket_->target),
        timer_(l.context()), resolver_(l.context()), sock_(l.context()) {}

  // Arms the dial timeout first; every later step runs as a callback on this loop and ends in
  // finish.
  void start() {
    const UpstreamOptions& o = t_->opts;
    timer_.expires_after(o.dialTimeout);
    // On expiry the open handles are closed so their pending operations fail. timedOut_ lets those
    // handlers report a timeout instead of the raw abort. A cancelled wait (ec set) does nothing.
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec) return;
      self->timedOut_ = true;
      ErrorCode e;
      self->sock_.close(e);
      self->resolver_.cancel();
      if (self->unixSock_) self->unixSock_->close(e);
      if (self->tlsStream_) self->tlsStream_->next_layer().close(e);
    });
    if (!o.unixSocket.empty()) {
      // lstat does not follow links, so a symlink at the path is refused with ELOOP, and any other
      // non-socket file with ENOTSOCK.
      if (o.unixSocketNoLinks) {
        struct stat st {};
        int why = 0;
        if (::lstat(o.unixSocket.c_str(), &st) != 0) why = errno;
        else if (S_ISLNK(st.st_mode)) why = ELOOP;
        else if (!S_ISSOCK(st.st_mode)) why = ENOTSOCK;
        if (why != 0) {
          // Answered from the loop, as every other dial failure is.
          Error err = dialError("unix", o.unixSocket, ErrorCode(why, asio::error::get_system_category()));
          // The error is posted instead of calling finish here, so the caller never gets its
          // result while acquire is still running.
          loop_.post([self = shared_from_this(), err = std::move(err)]() mutable { self->finish(nullptr, std::move(err)); });
          return;
        }
      }
      unixSock_.emplace(loop_.context());
      unixSock_->async_connect(asio::local::stream_protocol::endpoint(o.unixSocket),
                               [self = shared_from_this()](const ErrorCode& ec) {
                                 if (ec) {
                                   self->finish(nullptr, self->timedOut_ ? dialError("unix", self->t_->opts.unixSocket,
                                                                                     asio::error::timed_out)
                                                                         : dialError("unix", self->t_->opts.unixSocket, ec));
                                   return;
                                 }
                                 self->finish(std::make_shared<UpstreamConn>(self->loop_, Stream(std::move(*self->unixSock_))),
                                              std::nullopt);
                               });
      return;
    }
    // With a proxy, the TCP connection goes to the proxy's address, and the backend is reached
    // through it.
    addr_ = target_.proxy ? withDefaultPort(*target_.proxy) : target_.hostport;
    auto hp = splitHostPort(addr_);
    if (!hp) {
      finish(nullptr, hp.error().wrap("dial tcp"));
      return;
    }
    // An empty host, as in ":8080", dials the loopback address.
    std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
    ErrorCode ec;
    auto ip = asio::ip::make_address(host, ec);
    unsigned long port = 0;
    try {
      // stoul throws on a non-numeric port, which is turned into the invalid-port error below.
      port = std::stoul(hp->port);
    } catch (...) {
      finish(nullptr, Error(fmt::format("dial tcp {}: invalid port", addr_)));
      return;
    }
    // A literal IP with a port in range is connected to directly. Names, and any port above 65535,
    // go to the resolver.
    if (!ec && port <= 65535) {
      connect({asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port))});
      return;
    }
    resolver_.async_resolve(host, hp->port,
                            [self = shared_from_this(), host](const ErrorCode& e, asio::ip::tcp::resolver::results_type rs) {
                              if (e) {
                                // A resolver cancelled by the timer reports a timeout. Any other
                                // lookup failure is reported as an unknown host.
                                self->finish(nullptr, self->timedOut_
                                                          ? dialError("tcp", self->addr_, asio::error::timed_out)
                                                          : Error(fmt::format("dial tcp: lookup {}: no such host", host)));
                                return;
                              }
                              std::vector<asio::ip::tcp::endpoint> eps;
                              for (const auto& r : rs) eps.push_back(r.endpoint());
                              self->connect(std::move(eps));
                            });
  }

 private:
  void connect(std::vector<asio::ip::tcp::endpoint> eps) {
    // async_connect tries the resolved endpoints in order and fails with the last error only when
    // all of them fail.
    asio::async_connect(sock_, eps, [self = shared_from_this()](const ErrorCode& ec, const asio::ip::tcp::endpoint& ep) {
      if (ec) {
        std::string where = self->addr_;
        self->finish(nullptr, dialError("tcp", where, self->timedOut_ ? asio::error::timed_out : ec));
        return;
      }
      (void)ep;
      self->connected();
    });
  }

  void connected() {
    ErrorCode e;
    // Socket option failures are put in e and ignored, so the connection is used even without
    // these options.
    sock_.set_option(asio::ip::tcp::no_delay(true), e);
    if (t_->opts.tcpKeepAlive.count() > 0) {
      sock_.set_option(asio::socket_base::keep_alive(true), e);
      int secs = static_cast<int>(t_->opts.tcpKeepAlive.count());
      // The idle time before the first probe and the interval between probes are both set to
      // tcpKeepAlive in seconds.
      setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    // An https target behind a proxy needs a CONNECT tunnel. A plain http target behind a proxy
    // gets the raw proxy connection, and requests are then sent to the proxy directly.
    if (target_.proxy && target_.scheme == "https") {
      tunnel();
      return;
    }
    if (target_.scheme == "https") {
      handshake();
      return;
    }
    finish(std::make_shared<UpstreamConn>(loop_, Stream(std::move(sock_))), std::nullopt);
  }

  // CONNECT through the HTTP proxy, then TLS to the backend inside the tunnel.
  void tunnel() {
    // The request is kept in a member because async_write reads the buffer until its handler runs.
    tunnelReq_ = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target_.hostport, target_.hostport);
    if (!target_.proxy->user.empty()) tunnelReq_ += "Proxy-Authorization: " + proxyAuthorization(*target_.proxy) + "\r\n";
    tunnelReq_ += "\r\n";
    asio::async_write(sock_, asio::buffer(tunnelReq_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
      if (ec) {
        self->finish(nullptr, Error("proxyconnect tcp: " + ec.message()));
        return;
      }
      self->tunnelBuf_.resize(4096);
      self->readTunnelReply();
    });
  }

  void readTunnelReply() {
    // The reply head must fit in 4096 bytes. A full buffer with no blank line yet fails the dial.
    if (tunnelLen_ == tunnelBuf_.size()) {
      finish(nullptr, Error("proxyconnect tcp: answer head too large"));
      return;
    }
    sock_.async_read_some(asio::buffer(tunnelBuf_.data() + tunnelLen_, tunnelBuf_.size() - tunnelLen_),
                          [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                            if (ec) {
                              self->finish(nullptr, Error("proxyconnect tcp: unexpected EOF"));
                              return;
                            }
                            self->tunnelLen_ += n;
                            std::string_view got(self->tunnelBuf_.data(), self->tunnelLen_);
                            size_t end = got.find("\r\n\r\n");
                            if (end == std::string_view::npos) {
                              self->readTunnelReply();
                              return;
                            }
                            // In "HTTP/1.1 200 Connection established" the status code sits at
                            // offsets 9 to 11. Any other code fails, and the error message carries
                            // the proxy's first line.
                            if (got.size() < 12 || got.substr(9, 3) != "200") {
                              self->finish(nullptr, Error(fmt::format("proxyconnect tcp: {}", got.substr(0, got.find("\r\n")))));
                              return;
                            }
                            self->handshake();
                          });
  }

  void handshake() {
    const UpstreamOptions& o = t_->opts;
    // The TCP socket moves into the TLS stream, so sock_ is empty from here on. The timer
    // callbacks therefore close the stream's lower layer instead.
    tlsStream_ = std::make_unique<TlsStream>(std::move(sock_), t_->tls());
    SSL* ssl = tlsStream_->native_handle();
    const std::string& name = target_.hostname;
    unsigned char addrBuf[16];
    bool isIP = inet_pton(AF_INET, name.c_str(), addrBuf) == 1 || inet_pton(AF_INET6, name.c_str(), addrBuf) == 1;
    // SNI carries only host names, so IP literals are sent without it.
    if (!isIP) SSL_set_tlsext_host_name(ssl, name.c_str());
    // With a pinned key the chain is not checked, and trust rests on comparing the key after the
    // handshake.
    if (o.insecureSkipVerify || !o.pinnedPublicKey.empty()) {
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // With verification on, the certificate must also match the target's IP or host name, not
      // just chain to a trusted root.
      if (isIP) X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      else X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
    // Resetting the expiry cancels the dial timer's pending wait, whose handler then sees an error
    // and returns. The handshake therefore gets its own deadline.
    timer_.expires_after(o.tlsHandshakeTimeout);
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec) return;
      self->timedOut_ = true;
      ErrorCode e;
      if (self->tlsStream_) self->tlsStream_->next_layer().close(e);
    });
    tlsStream_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](const ErrorCode& ec) {
      SSL* s = self->tlsStream_->native_handle();
      if (ec) {
        long vr = SSL_get_verify_result(s);
        // A failed chain check is reported as a certificate error, but only when verification was
        // actually asked for.
        if (vr != X509_V_OK && !self->t_->opts.insecureSkipVerify && self->t_->opts.pinnedPublicKey.empty()) {
          self->finish(nullptr, Error(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr))));
          return;
        }
        self->finish(nullptr, Error(self->timedOut_ ? "tls handshake: i/o timeout" : "tls handshake: " + ec.message()));
        return;
      }
      const std::string& pin = self->t_->opts.pinnedPublicKey;
      // peerKeyPin returns base64 of the SHA-256 of the DER public key, so the configured pin must
      // be in that same form.
      if (!pin.empty() && peerKeyPin(s) != pin) {
        self->finish(nullptr, Error("tls: the backend's public key does not match the pinned key"));
        return;
      }
      self->finish(std::make_shared<UpstreamConn>(self->loop_, Stream(std::move(self->tlsStream_))), std::nullopt);
    });
  }

  void finish(std::shared_ptr<UpstreamConn> conn, std::optional<Error> err) {
    // done_ makes finish run its effects only once, so the dial slot is freed once and the ticket
    // is answered once.
    if (done_) return;
    done_ = true;
    timer_.cancel();
    // The connection first, so that the freed dial slot goes to a request
    // it did not serve.
    t_->dialed(loop_, host_, ticket_, std::move(conn), std::move(err));
    // The dial slot is freed only after dialed has placed the connection. A waiter woken by
    // dialDone therefore cannot find this connection and start a redundant dial.
    t_->dialDone(loop_, host_);
  }

  // The shared owner keeps the transport alive while the dial's callbacks are still pending.
  std::shared_ptr<UpstreamTransport::Impl> t_;
  EventLoop& loop_;
  std::shared_ptr<HostPool> host_;
  std::shared_ptr<ConnTicket> ticket_;
  Target target_;
  asio::steady_timer timer_;
  asio::ip::tcp::resolver resolver_;
  TcpSocket sock_;
  std::optional<UnixSocket> unixSock_;
  std::unique_ptr<TlsStream> tlsStream_;
  std::string addr_;
  std::string tunnelReq_;
  std::string tunnelBuf_;
  size_t tunnelLen_ = 0;
  bool timedOut_ = false;
  bool done_ = false;
};

// A pooled connection the backend closed (or spoke on unasked) is not reused.
bool stillUsable(UpstreamConn& c) {
  // Bytes already buffered but never consumed mean the previous exchange did not end cleanly.
  if (c.avail() > 0) return false;
  int fd = c.stream.nativeHandle();
  char b;
  // A non-blocking peek does not consume anything. A return of 0 means the backend closed. EAGAIN
  // means nothing is pending, so the connection is fine. Any other error rejects it.
  ssize_t k = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (k == 0) return false;
  if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // Unread bytes: a plain backend spoke unasked; TLS may carry a session ticket.
  return c.stream.isTLS();
}

}  // namespace

// ---- Impl ----

UpstreamTransport::Impl::Impl(UpstreamOptions o) : opts(std::move(o)) {
  // Environment proxies do not apply to a unix socket target. They are kept only when an http or
  // https proxy is set.
  if (opts.useEnvironmentProxy && opts.unixSocket.empty()) {
    auto e = ProxyEnvironment::fromEnvironment();
    if (!e.httpProxy.empty() || !e.httpsProxy.empty()) env = e;
  }
}

asio::ssl::context& UpstreamTransport::Impl::tls() {
  // call_once lets several loops ask for the context at once and still build it only once. TLS 1.2
  // is the lowest version allowed, and the system's trust store supplies the roots.
  std::call_once(tlsOnce, [this] {
    tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* c = tlsContext->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
  });
  return *tlsContext;
}

UpstreamTransport::Impl::~Impl() {
  // Idle connections are closed on the loops that own them, and this waits
  // (briefly) until they are: at exit the TLS library's clean-up may follow at
  // once, and must not meet a loop still freeing a connection's TLS state.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  for (auto& [key, h] : hosts) {
    for (size_t i = 0; i < h->loopCount; ++i) {
      // The idle list is moved out so this loop owns it while it closes the connections.
      auto idle = std::move(h->loops[i].idle);
      if (idle.empty()) continue;
      EventLoop& l = EventLoops::get().at(i);
      // On the loop that owns the list, closing happens inline. Posting to this loop and then
      // waiting would block the loop that has to run the post.
      if (l.isCurrent()) {
        for (auto& c : idle) c->stream.close();
        continue;
      }
      {
        std::lock_guard lk(pending->mu);
        ++pending->left;
      }
      l.post([idle = std::move(idle), pending]() mutable {
        for (auto& c : idle) c->stream.close();
        idle.clear();
        std::lock_guard lk(pending->mu);
        if (--pending->left == 0) pending->cv.notify_all();
      });
    }
  }
  std::unique_lock lk(pending->mu);
  // The wait is capped at two seconds. Pending is shared, so a loop that answers after the cap
  // still has valid state to update.
  pending->cv.wait_for(lk, std::chrono::seconds(2), [&] { return pending->left == 0; });
}

void UpstreamTransport::Impl::startTickers() {
  auto& loops = EventLoops::get();
  // A weak pointer keeps the tickers from holding the transport alive. Once the transport is gone,
  // each ticker removes itself the next time it fires.
  std::weak_ptr<Impl> weak = weak_from_this();
  for (size_t i = 0; i < loops.size(); ++i) {
    EventLoop& l = loops.at(i);
    // The post makes addTicker run on the loop's own thread.
    l.post([weak, &l] {
      // The id is held through a shared pointer because the ticker needs its own id, and that id
      // is known only after addTicker returns.
      auto id = std::make_shared<uint64_t>(0);
      *id = l.addTicker([weak, &l, id] {
        auto self = weak.lock();
        if (!self) {
          l.removeTicker(*id);
          return;
        }
        self->tick(l);
      });
    });
  }
}

Result<Target> UpstreamTransport::Impl::targetFor(const URL& u) const {
  Target t;
  if (!opts.unixSocket.empty()) {
    t.scheme = "http";
    // A unix socket target has no host or port. Every request goes to the socket.
    return t;
  }
  if (u.scheme != "http" && u.scheme != "https") return fail(fmt::format("unsupported protocol scheme {}", quote(u.scheme)));
  if (u.host.empty()) return fail("http: no Host in request URL");
  t.scheme = u.scheme;
  // Nearly every request of a thread goes to the host its last one went to.
  thread_local std::string lastScheme, lastHost, lastHostport, lastHostname;
  // The cache is per thread, so it needs no lock. It is refilled only when the scheme or host
  // differs from the previous call's.
  if (u.host != lastHost || u.scheme != lastScheme) {
    lastHostport = withDefaultPort(u);
    lastHostname = u.hostname();
    lastScheme = u.scheme;
    lastHost = u.host;
  }
  t.hostport = lastHostport;
  t.hostname = lastHostname;
  if (env) {
    // An empty answer means this URL does not use a proxy.
    auto p = env->proxyFor(u.string());
    if (!p) return fail(p.error().wrap("proxyconnect"));
    if (!p->empty()) {
      auto pu = URL::parse(*p);
      if (!pu || pu->host.empty()) return fail(fmt::format("invalid proxy address {}", quote(*p)));
      if (pu->scheme != "http") return fail(fmt::format("proxy scheme {} is not supported", quote(pu->scheme)));
      t.proxy = std::move(*pu);
    }
  }
  return t;
}

std::shared_ptr<HostPool> UpstreamTransport::Impl::hostFor(const Target& t) {
  thread_local std::string key;  // built without an allocation per request
  key.clear();
  if (!opts.unixSocket.empty()) {
    key = "unix";
  } else {
    key.append(t.scheme).append("://").append(t.hostport);
    if (t.proxy) key.append("|").append(t.proxy->host);
  }
  std::lock_guard lk(mu);
  auto it = hosts.find(key);
  if (it != hosts.end()) return it->second;
  // The pool gets one PerLoop for each event loop. The per-loop state is then reached only from
  // its own loop, while the hosts map itself is guarded by mu.
  auto h = std::make_shared<HostPool>(key, EventLoops::get().size());
  hosts.emplace(key, h);
  return h;
}

void UpstreamTransport::Impl::acquire(EventLoop& l, const std::shared_ptr<HostPool>& h, const Target& t,
                                      const std::shared_ptr<ConnWaiter>& w, bool fresh) {
  auto& pl = h->loops[static_cast<size_t>(l.index())];
  if (!fresh) {
    // The newest idle connection is tried first. Stale or broken ones are closed and skipped until
    // one passes or the list is empty.
    while (!pl.idle.empty()) {
      std::shared_ptr<UpstreamConn> c = std::move(pl.idle.back());
      pl.idle.pop_back();
      if (Clock::now() - c->idleSince > opts.idleTimeout || !stillUsable(*c)) {
        c->stream.close();
        continue;
      }
      c->reused = true;
      // Each hand-out bumps lease, so a cancellation meant for an earlier lease can be told apart
      // and ignored.
      c->lease++;
      pl.inUse++;
      pl.demand.inUse(pl.inUse);
      w->onConn(std::move(c), std::nullopt);
      return;
    }
  }
  auto tk = std::make_shared<ConnTicket>();
  tk->waiter = w;
  tk->target = t;
  // fetch_add returns the previous count. With maxDialsPerTarget 4, a count of 3 returns 3, which
  // takes the last slot and leaves the count at 4. The next caller gets 4, fails the check, and
  // undoes its increment.
  if (h->dialing.fetch_add(1) < opts.maxDialsPerTarget) {
    pl.demand.inUse(pl.inUse + 1);
    tk->dialing = true;
    // A connection given back before the dial ends serves the request sooner
    // (a dial may wait a second or more on a busy backend's listen queue).
    if (!fresh) pl.waiters.push_back(tk);
    dial(l, h, std::move(tk));
    return;
  }
  h->dialing.fetch_sub(1);
  // Every dial slot is taken: wait for a connection to come back or a slot.
  pl.waiters.push_back(tk);
  // The ticket is in both queues. waiters lets a returned connection serve it, and needDial lets a
  // freed slot start its dial. waiting counts it until one of those happens.
  pl.needDial.push_back(std::move(tk));
  pl.waiting.fetch_add(1);
}

namespace {

// Served tickets at the front of the queues go; a request served out of turn
// (by its own dial) stays queued until those before it are served.
void dropServedTickets(HostPool::PerLoop& pl) {
  while (!pl.waiters.empty() && pl.waiters.front()->served) pl.waiters.pop_front();
  while (!pl.needDial.empty() && pl.needDial.front()->served) pl.needDial.pop_front();
}

}  // namespace

void UpstreamTransport::Impl::wakeWaiter(EventLoop& l, const std::shared_ptr<HostPool>& h) {
  auto& pl = h->loops[static_cast<size_t>(l.index())];
  while (!pl.needDial.empty()) {
    // Each queued ticket must take a slot before it is looked at. A ticket that no longer needs
    // the slot gives it back, and the loop moves on.
    if (h->dialing.fetch_add(1) >= opts.maxDialsPerTarget) {
      h->dialing.fetch_sub(1);
      return;
    }
    std::shared_ptr<ConnTicket> tk = std::move(pl.needDial.front());
    pl.needDial.pop_front();
    if (tk->served) {
      h->dialing.fetch_sub(1);
      continue;
    }
    // Served tickets had waiting lowered already in handOut, so waiting is lowered here only for
    // tickets leaving needDial unserved.
    pl.waiting.fetch_sub(1);
    if (tk->waiter.expired()) {
      tk->served = true;
      h->dialing.fetch_sub(1);
      continue;
    }
    // Still queued for a connection that comes back first.
    tk->dialing = true;
    pl.demand.inUse(pl.inUse + 1);
    dial(l, h, std::move(tk));
    return;
  }
}

void UpstreamTransport::Impl::handOut(HostPool::PerLoop& pl, std::shared_ptr<UpstreamConn> c) {
  while (!pl.waiters.empty()) {
    std::shared_ptr<ConnTicket> tk = std::move(pl.waiters.front());
    pl.waiters.pop_front();
    // A ticket served by its own dial, or by an earlier hand-out, may still be in the queue.
    if (tk->served) continue;
    tk->served = true;
    // Tickets with a dial running are not counted in waiting, so the count is lowered only for a
    // ticket that was waiting for a slot.
    if (!tk->dialing) pl.waiting.fetch_sub(1);
    auto w = tk->waiter.lock();
    // If the request's waiter is gone, the same connection goes to the next ticket.
    if (!w) continue;
    pl.inUse++;
    w->onConn(std::move(c), std::nullopt);
    return;
  }
  dropServedTickets(pl);
  c->idleSince = Clock::now();
  pl.idle.push_back(std::move(c));
}

void UpstreamTransport::Impl::release(const std::shared_ptr<HostPool>& h, std::shared_ptr<UpstreamConn> c,
                                      bool reusable) {
  EventLoop& l = c->loop;
  auto& pl = h->loops[static_cast<size_t>(l.index())];
  // The check keeps inUse from going below zero.
  if (pl.inUse > 0) pl.inUse--;
  c->lease++;
  // Only a connection with nothing left unread can be reused. Its read and write state is reset
  // before it goes back to the pool.
  if (reusable && c->avail() == 0) {
    c->rpos = c->rend = 0;
    c->wbuf.clear();
    c->reused = true;
    handOut(pl, std::move(c));
    return;
  }
  c->stream.close();
}

void UpstreamTransport::Impl::dialed(EventLoop& l, const std::shared_ptr<HostPool>& h,
                                     const std::shared_ptr<ConnTicket>& tk, std::shared_ptr<UpstreamConn> c,
                                     std::optional<Error> err) {
  auto& pl = h->loops[static_cast<size_t>(l.index())];
  // A ticket already served, or one whose waiter has gone, does not take the dial's result.
  std::shared_ptr<ConnWaiter> w = tk->served ? nullptr : tk->waiter.lock();
  if (w) {
    tk->served = true;
    dropServedTickets(pl);
    // A failed dial answers its own request with the error and frees no connection.
    if (!c) return w->onConn(nullptr, std::move(err));
    c->lease++;
    pl.inUse++;
    w->onConn(std::move(c), std::nullopt);
    return;
  }
  // The request took a connection given back meanwhile (or ended): this one
  // serves the next, and a failed dial's error concerns nobody.
  tk->served = true;
  if (!c) return;
  // A dialed connection handed to another request counts as a new lease.
  c->lease++;
  handOut(pl, std::move(c));
}

void UpstreamTransport::Impl::dial(EventLoop& l, std::shared_ptr<HostPool> h, std::shared_ptr<ConnTicket> tk) {
  // The Dialer keeps itself alive through the shared pointers captured in its callbacks, so
  // dropping d here is fine.
  auto d = std::make_shared<Dialer>(shared_from_this(), l, std::move(h), std::move(tk));
  d->start();
}

void UpstreamTransport::Impl::dialDone(EventLoop& l, const std::shared_ptr<HostPool>& h) {
  h->dialing.fetch_sub(1);
  // A free dial slot: first for a waiter of this loop, else tell the others.
  auto& pl = h->loops[static_cast<size_t>(l.index())];
  // This loop's queued requests get the freed slot first.
  if (pl.waiting.load() > 0) {
    wakeWaiter(l, h);
    return;
  }
  for (size_t i = 0; i < h->loopCount; ++i) {
    // Otherwise the slot goes to the first other loop that has queued requests. Only one loop is
    // woken for each freed slot.
    if (static_cast<int>(i) == l.index() || h->loops[i].waiting.load() == 0) continue;
    EventLoop& other = EventLoops::get().at(i);
    other.post([self = shared_from_this(), h, &other] { self->wakeWaiter(other, h); });
    return;
  }
}

void UpstreamTransport::Impl::tick(EventLoop& l) {
  auto now = Clock::now();
  thread_local std::vector<std::shared_ptr<HostPool>> all;  // reused tick after tick
  all.clear();
  {
    std::lock_guard lk(mu);
    // Hosts are copied out under mu, so the trimming below runs without holding the lock.
    for (auto& [k, h] : hosts) all.push_back(h);
  }
  for (auto& h : all) {
    auto& pl = h->loops[static_cast<size_t>(l.index())];
    // Keep as many idle connections as were in use at the busiest moment of
    // the last ten seconds; close the rest and those idle too long.
    size_t keep = pl.demand.tick(pl.inUse);
    size_t busy = pl.inUse;
    // Idle connections are kept to cover recent demand minus what is in use now. With a recent
    // peak of 6 and 4 busy, maxIdle is 2. With 5 busy out of a peak of 3, it is 0.
    size_t maxIdle = keep > busy ? keep - busy : 0;
    std::erase_if(pl.idle, [&](std::shared_ptr<UpstreamConn>& c) {
      if (now - c->idleSince > opts.idleTimeout) {
        c->stream.close();
        return true;
      }
      return false;
    });
    // At least two idle connections survive trimming, whatever the demand. Age limits still apply
    // to them.
    while (pl.idle.size() > std::max<size_t>(maxIdle, 2)) {
      // The oldest go first.
      pl.idle.front()->stream.close();
      pl.idle.erase(pl.idle.begin());
    }
    // This catches queued requests that no dialDone woke, for example when a slot was freed while
    // another loop was being told.
    if (pl.waiting.load() > 0 && h->dialing.load() < opts.maxDialsPerTarget) wakeWaiter(l, h);
    dropServedTickets(pl);
  }
  all.clear();
}

// ---- UpstreamTransport ----

UpstreamTransport::UpstreamTransport(UpstreamOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  // The tickers start from the constructor, once the shared Impl exists for weak_from_this.
  impl_->startTickers();
}
UpstreamTransport::~UpstreamTransport() = default;

const std::shared_ptr<UpstreamTransport>& UpstreamTransport::shared() {
  // A function-local static with default options is built once, on first use.
  static const std::shared_ptr<UpstreamTransport> t = std::make_shared<UpstreamTransport>();
  return t;
}

std::shared_ptr<UpstreamTransport> UpstreamTransport::sharedFor(const UpstreamOptions& opts) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<UpstreamTransport>> cache;
  // Every option is in the key: two callers of one socket with different
  // limits must not share the first caller's (a head wait left unbounded).
  // The path goes last: no field before it holds a '|'.
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", opts.unixSocketNoLinks, opts.insecureSkipVerify,
                                opts.useEnvironmentProxy,
                                opts.pinnedPublicKey, opts.dialTimeout.count(), opts.tlsHandshakeTimeout.count(),
                                opts.tcpKeepAlive.count(), opts.maxDialsPerTarget, opts.idleTimeout.count(),
                                opts.maxResponseHeaderBytes, opts.responseHeaderTimeout.count(), opts.unixSocket);
  std::lock_guard lk(mu);
  auto& t = cache[key];
  // Later callers with the same key get the same transport. Entries are never removed from the
  // cache.
  if (!t) t = std::make_shared<UpstreamTransport>(opts);
  return t;
}

const UpstreamOptions& UpstreamTransport::options() const { return impl_->opts; }

size_t UpstreamTransport::idleCount() const {
  // Counted on each loop, where the lists live.
  size_t n = 0;
  auto& loops = EventLoops::get();
  for (size_t i = 0; i < loops.size(); ++i) {
    // Each lambda keeps its own reference to Impl while it runs on the loop.
    auto impl = impl_;
    n += runOnLoopAndWait<size_t>(loops.at(i), [impl, i](std::function<void(size_t)> done) {
      size_t k = 0;
      std::vector<std::shared_ptr<HostPool>> all;
      {
        std::lock_guard lk(impl->mu);
        for (auto& [key, h] : impl->hosts) all.push_back(h);
      }
      // Index i picks this loop's idle list in every pool, so the total is counted loop by loop on
      // the thread that owns each list.
      for (auto& h : all) k += h->loops[i].idle.size();
      done(k);
    });
  }
  return n;
}

void UpstreamTransport::closeIdle() {
  auto& loops = EventLoops::get();
  for (size_t i = 0; i < loops.size(); ++i) {
    auto impl = impl_;
    (void)runOnLoopAndWait<bool>(loops.at(i), [impl, i](std::function<void(bool)> done) {
      std::vector<std::shared_ptr<HostPool>> all;
      {
        std::lock_guard lk(impl->mu);
        for (auto& [key, h] : impl->hosts) all.push_back(h);
      }
      for (auto& h : all) {
        // Every idle connection of this loop is closed and the list emptied, on the owning loop's
        // thread. Connections in use are untouched.
        for (auto& c : h->loops[i].idle) c->stream.close();
        h->loops[i].idle.clear();
      }
      done(true);
    });
  }
}

}  // namespace vorna::http
