// The HTTP/1.1 server: Beast's parser reads request heads and bodies straight
// from our own blocking sockets (net.cpp); responses are framed here.
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/strings.h"
#include "http/net_internal.h"

namespace vorna::http {

namespace bhttp = boost::beast::http;
using bsv = boost::beast::string_view;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadBufSize = 32 * 1024;
// Bodies up to this size, written before the handler returns, get a Content-Length.
constexpr size_t kAutoLengthLimit = 16 * 1024;
// Unread request body drained after the handler so the connection can be reused.
constexpr size_t kMaxPostHandlerDrain = 256 * 1024;

const char* kServerClosed = "http: Server closed";

// "Date: ..." for the current second, cached per thread.
std::string_view dateHeaderValue() {
  thread_local time_t cachedSec = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != cachedSec) {
    cachedSec = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return std::string_view(buf, len);
}

bool validHeaderValueByte(unsigned char c) { return c != '\r' && c != '\n'; }

void appendHeaderValue(std::string& out, std::string_view v) {
  for (unsigned char c : v) out.push_back(validHeaderValueByte(c) ? static_cast<char>(c) : ' ');
}

void appendHex(std::string& out, size_t n) {
  char buf[20];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, p);
}

// Parses requests for one connection; fills a Request as the fields arrive.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request* req = nullptr;
  int hostCount = 0;
  // Body destination of the current read.
  char* dst = nullptr;
  size_t cap = 0;
  size_t got = 0;

 private:
  void on_request_impl(bhttp::verb, bsv method, bsv target, int version, boost::beast::error_code&) override {
    req->method.assign(method.data(), method.size());
    req->requestURI.assign(target.data(), target.size());
    req->protoMajor = version / 10;
    req->protoMinor = version % 10;
    req->proto = version == 11 ? "HTTP/1.1" : fmt::format("HTTP/{}.{}", version / 10, version % 10);
  }
  void on_response_impl(int, bsv, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, bsv name, bsv value, boost::beast::error_code&) override {
    if (f == bhttp::field::host) {
      ++hostCount;
      req->host.assign(value.data(), value.size());
      return;
    }
    req->header.addCanonical(canonicalHeaderKey(std::string_view(name.data(), name.size())),
                             std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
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

}  // namespace

struct ConnState {
  enum class Phase { New, Active, Idle, Hijacked };
  uint64_t id = 0;
  std::mutex mu;
  Phase phase = Phase::New;
  std::unique_ptr<Conn> conn;
  net::FdConn* fdConn = nullptr;  // set when the connection is plain
  int fd = -1;
  std::optional<Context> reqCtx;
  bool peerClosed = false;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  int listenFd = -1;
  std::string bound;
  int boundPort = 0;
  SSL_CTX* sslCtx = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns;
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> nextId{1};

  int epfd = -1;
  int wakeFd = -1;
  std::thread watcher;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (epfd >= 0) ::close(epfd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (sslCtx) SSL_CTX_free(sslCtx);
  }

  void startWatcher();
  void stopWatcher();
  void watchLoop();
  void serveConn(std::shared_ptr<ConnState> cs);
  void forget(const std::shared_ptr<ConnState>& cs);
};

namespace {

// One connection's request loop.
class ConnRunner {
 public:
  ConnRunner(Server::Impl& srv, std::shared_ptr<ConnState> cs, Conn& conn)
      : srv_(srv), cs_(std::move(cs)), conn_(conn), buf_(new char[kReadBufSize]) {
    remote_ = conn.remoteAddr();
  }
  void run();

  // Reads more bytes into the buffer; false on end of stream or error.
  Result<size_t> fill();
  Conn& conn() { return conn_; }
  ConnState& state() { return *cs_; }
  Server::Impl& server() { return srv_; }
  std::string takeBuffered() {
    std::string s(buf_.get() + rpos_, rend_ - rpos_);
    rpos_ = rend_ = 0;
    return s;
  }
  Status writeParts(std::string_view a, std::string_view b = {}, std::string_view c = {});

  RequestParser* parser = nullptr;
  bool bodyDone = true;
  bool expectContinue = false;
  bool continueSent = false;
  bool canWriteContinue = false;
  bool bodyError = false;

  // Body read used by the handler's Request.
  Result<size_t> readBody(char* dst, size_t n);

 private:
  bool serveOne();
  void writeSimpleError(int code, std::string_view body);

  Server::Impl& srv_;
  std::shared_ptr<ConnState> cs_;
  Conn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t rpos_ = 0, rend_ = 0;
  std::string remote_;
  bool firstRequest_ = true;
};

class ServerBody final : public RequestBody {
 public:
  explicit ServerBody(ConnRunner* r) : r_(r) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (!r_) return fail("http: invalid Read on closed Body");
    return r_->readBody(buf, n);
  }
  void close() { r_ = nullptr; }

 private:
  ConnRunner* r_;
};

class ServerResponseWriter final : public ResponseWriter {
 public:
  ServerResponseWriter(ConnRunner& c, Request& r) : c_(c), req_(r) {
    isHead_ = r.method == "HEAD";
    closeAfter_ = r.close;
  }
  // Once the status is set the header is frozen, as in Go: later changes go
  // to a copy that is never sent.
  Header& header() override {
    if (status_ == 0) return header_;
    if (!late_) late_ = header_;
    return *late_;
  }
  void writeHeader(int code) override;
  bool write(std::string_view d) override;
  bool flush() override;
  Result<Hijacked> hijack() override;
  void abort() override {
    if (hijacked_) return;
    failed_ = true;
    closeAfter_ = true;
    c_.conn().close();
  }
  int status() const override { return status_; }
  int64_t written() const override { return written_; }

  void finish();
  bool closeAfter() const { return closeAfter_ || failed_; }
  bool hijacked() const { return hijacked_; }
  bool headSent() const { return headSent_; }

 private:
  bool commit(bool handlerDone, std::string_view tail);
  bool sendBody(std::string_view d);

  ConnRunner& c_;
  Request& req_;
  Header header_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool isHead_ = false;
  bool bodyAllowed_ = true;
  bool closeAfter_ = false;
  int64_t declaredLen_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::optional<Header> late_;
};

void ServerResponseWriter::writeHeader(int code) {
  if (hijacked_) {
    log::printf("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (status_ != 0) {
    log::printf("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 100 || code > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", code));
  if (code >= 100 && code <= 199 && code != 101) {
    // Informational answers go out at once; the final status follows later.
    if (code == 100) {
      if (c_.continueSent) return;
      c_.continueSent = true;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, statusText(code));
    for (const auto& e : header_) {
      if (!isToken(e.name)) continue;
      for (const auto& v : e.values) {
        out += e.name;
        out += ": ";
        appendHeaderValue(out, v);
        out += "\r\n";
      }
    }
    out += "\r\n";
    if (!c_.writeParts(out)) failed_ = true;
    return;
  }
  status_ = code;
  c_.canWriteContinue = false;
  bodyAllowed_ = !(code == 204 || code == 304 || code == 101);
  const std::string& cl = header_.get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
      declaredLen_ = v;
    } else {
      log::printf("http: invalid Content-Length of {}", quote(cl));
      header_.del("Content-Length");
    }
  }
}

bool ServerResponseWriter::write(std::string_view d) {
  if (hijacked_) {
    log::printf("http: response.Write on hijacked connection");
    return false;
  }
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed_ || failed_) return false;
  if (d.empty()) return true;
  if (declaredLen_ >= 0 && written_ + static_cast<int64_t>(d.size()) > declaredLen_) return false;
  written_ += static_cast<int64_t>(d.size());
  if (isHead_) {
    if (!headSent_ && pending_.size() < 512) pending_.append(d.substr(0, 512 - pending_.size()));
    return true;
  }
  if (!headSent_) {
    if (declaredLen_ < 0 && pending_.size() + d.size() <= kAutoLengthLimit) {
      pending_.append(d);
      return true;
    }
    return commit(false, d);
  }
  return sendBody(d);
}

bool ServerResponseWriter::sendBody(std::string_view d) {
  if (failed_) return false;
  if (isHead_ || d.empty()) return true;
  Status st;
  if (chunked_) {
    std::string hdr;
    appendHex(hdr, d.size());
    hdr += "\r\n";
    st = c_.writeParts(hdr, d, "\r\n");
  } else {
    st = c_.writeParts(d);
  }
  if (!st) failed_ = true;
  return !failed_;
}

bool ServerResponseWriter::commit(bool handlerDone, std::string_view tail) {
  headSent_ = true;
  Header& h = header_;
  std::string_view sniffData = pending_.empty() ? tail : std::string_view(pending_);
  if (bodyAllowed_ && written_ > 0 && !h.has("Content-Type") && !h.has("Transfer-Encoding"))
    h.set("Content-Type", detectContentType(sniffData));
  if (equalFold(h.get("Connection"), "close")) closeAfter_ = true;
  if (c_.server().closing.load()) closeAfter_ = true;

  // Unread request body: a client still waiting for "100 Continue" will not
  // send it, and a large remainder is not worth reading; both end the connection.
  if (!c_.bodyDone) {
    if (c_.expectContinue && !c_.continueSent) closeAfter_ = true;
  }

  bool lengthKnown = declaredLen_ >= 0;
  std::string extraCL;
  if (bodyAllowed_) {
    if (!lengthKnown && handlerDone && (!isHead_ || written_ > 0)) {
      extraCL = std::to_string(written_);
      lengthKnown = true;
    } else if (!lengthKnown && !isHead_) {
      if (req_.protoAtLeast(1, 1)) chunked_ = true;
      else closeAfter_ = true;
    }
  } else if (status_ == 204 || (status_ >= 100 && status_ < 200)) {
    h.del("Content-Length");
    h.del("Transfer-Encoding");
  }
  if (!req_.protoAtLeast(1, 1) && !lengthKnown && bodyAllowed_ && !isHead_) closeAfter_ = true;

  std::string out;
  out.reserve(256 + (chunked_ ? pending_.size() + 16 : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out.push_back(' ');
  std::string_view text = statusText(status_);
  out += text.empty() ? std::string_view("status code") : text;
  if (text.empty()) out += " " + std::to_string(status_);
  out += "\r\n";
  bool haveDate = false, haveConnection = false;
  for (const auto& e : h) {
    if (e.values.empty() || !isToken(e.name)) continue;
    if (chunked_ && e.name == "Transfer-Encoding") continue;
    if (e.name == "Date") haveDate = true;
    if (e.name == "Connection") haveConnection = true;
    for (const auto& v : e.values) {
      out += e.name;
      out += ": ";
      appendHeaderValue(out, v);
      out += "\r\n";
    }
  }
  if (!haveDate && !h.has("Date")) {
    out += "Date: ";
    out += dateHeaderValue();
    out += "\r\n";
  }
  if (!extraCL.empty()) {
    out += "Content-Length: ";
    out += extraCL;
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_ && !haveConnection) {
    out += "Connection: close\r\n";
  } else if (!closeAfter_ && !req_.protoAtLeast(1, 1) && !haveConnection) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";

  Status st;
  if (isHead_ || !bodyAllowed_) {
    pending_.clear();
    st = c_.writeParts(out);
  } else if (chunked_) {
    size_t n = pending_.size() + tail.size();
    if (n > 0) {
      appendHex(out, n);
      out += "\r\n";
      out += pending_;
      pending_.clear();
      st = c_.writeParts(out, tail, "\r\n");
    } else {
      st = c_.writeParts(out);
    }
  } else {
    out += pending_;
    pending_.clear();
    st = c_.writeParts(out, tail);
  }
  if (!st) failed_ = true;
  return !failed_;
}

bool ServerResponseWriter::flush() {
  if (hijacked_) return false;
  if (status_ == 0) writeHeader(200);
  if (!headSent_) return commit(false, {});
  return !failed_;
}

void ServerResponseWriter::finish() {
  if (hijacked_) return;
  if (status_ == 0) writeHeader(200);
  if (!headSent_) {
    commit(true, {});
  } else if (chunked_ && !failed_) {
    if (!c_.writeParts("0\r\n\r\n")) failed_ = true;
  }
  if (declaredLen_ >= 0 && bodyAllowed_ && !isHead_ && written_ < declaredLen_) closeAfter_ = true;
}

Result<Hijacked> ServerResponseWriter::hijack() {
  if (hijacked_) return fail("http: connection has been hijacked");
  ConnState& cs = c_.state();
  Hijacked h;
  {
    std::lock_guard lk(c_.server().mu);
    std::lock_guard lk2(cs.mu);
    if (!cs.conn) return fail("http: connection has been hijacked");
    cs.phase = ConnState::Phase::Hijacked;
    h.conn = std::move(cs.conn);
    cs.fdConn = nullptr;
    c_.server().conns.erase(cs.id);
  }
  if (c_.server().epfd >= 0) epoll_ctl(c_.server().epfd, EPOLL_CTL_DEL, cs.fd, nullptr);
  c_.server().cv.notify_all();
  h.conn->setReadDeadline(std::nullopt);
  h.buffered = c_.takeBuffered();
  hijacked_ = true;
  return h;
}

}  // namespace

namespace {

Status ConnRunner::writeParts(std::string_view a, std::string_view b, std::string_view c) {
  if (cs_->fdConn) {
    net::FdConn* fc = cs_->fdConn;
    if (c.empty()) return fc->write2(a, b);
    if (b.size() < 4096) {
      std::string tmp;
      tmp.reserve(a.size() + b.size() + c.size());
      tmp.append(a).append(b).append(c);
      return fc->write(tmp);
    }
    if (auto st = fc->write2(a, b); !st) return st;
    return fc->write(c);
  }
  if (a.size() + b.size() + c.size() <= 16384) {
    std::string tmp;
    tmp.reserve(a.size() + b.size() + c.size());
    tmp.append(a).append(b).append(c);
    return conn_.write(tmp);
  }
  if (auto st = conn_.write(a); !st) return st;
  if (!b.empty())
    if (auto st = conn_.write(b); !st) return st;
  if (!c.empty()) return conn_.write(c);
  return {};
}

Result<size_t> ConnRunner::fill() {
  if (rpos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rend_ == kReadBufSize) return fail("read buffer full");
  auto n = conn_.read(buf_.get() + rend_, kReadBufSize - rend_);
  if (!n) return n;
  rend_ += *n;
  return n;
}

Result<size_t> ConnRunner::readBody(char* dst, size_t n) {
  if (bodyDone || n == 0) return size_t{0};
  if (bodyError) return fail("http: body read after error");
  if (expectContinue && !continueSent && canWriteContinue) {
    continueSent = true;
    if (!writeParts("HTTP/1.1 100 Continue\r\n\r\n")) {
      bodyError = true;
      return fail("http: write 100 Continue failed");
    }
  }
  conn_.setReadDeadline(std::nullopt);
  RequestParser& p = *parser;
  p.dst = dst;
  p.cap = n;
  p.got = 0;
  for (;;) {
    if (rend_ > rpos_) {
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(buf_.get() + rpos_, rend_ - rpos_), ec);
      rpos_ += used;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        bodyError = true;
        return fail(Error("http: malformed request body: " + ec.message()));
      }
      if (p.is_done()) bodyDone = true;
      if (p.got > 0 || bodyDone) return p.got;
      if (!ec && used > 0) continue;
    }
    auto r = fill();
    if (!r) {
      bodyError = true;
      return fail(r.error());
    }
    if (*r == 0) {
      bodyError = true;
      return fail(Error("unexpected EOF"));
    }
  }
}

void ConnRunner::writeSimpleError(int code, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}{}", code,
      statusText(code), code, statusText(code), body.empty() ? "" : ": ");
  out += body;
  (void)writeParts(out);
}

void ConnRunner::run() {
  while (serveOne()) {
  }
}

bool ConnRunner::serveOne() {
  Server::Impl& srv = srv_;
  {
    std::lock_guard lk(cs_->mu);
    if (srv.closing.load()) return false;
    if (!firstRequest_) cs_->phase = ConnState::Phase::Idle;
  }
  Request req;
  RequestParser parser;
  parser.req = &req;
  parser.header_limit(static_cast<std::uint32_t>(srv.opts.maxHeaderBytes));
  parser.body_limit(boost::none);
  this->parser = &parser;

  // Read the head: the idle time-out applies until its first byte, then the head time-out.
  bool gotBytes = rend_ > rpos_;
  auto idleDeadline = Clock::now() + (firstRequest_ ? srv.opts.headTimeout : srv.opts.idleTimeout);
  std::optional<Clock::time_point> headDeadline;
  if (gotBytes) headDeadline = Clock::now() + srv.opts.headTimeout;
  for (;;) {
    if (rend_ > rpos_) {
      if (!headDeadline) headDeadline = Clock::now() + srv.opts.headTimeout;
      {
        std::lock_guard lk(cs_->mu);
        if (cs_->phase != ConnState::Phase::Active) cs_->phase = ConnState::Phase::Active;
      }
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(buf_.get() + rpos_, rend_ - rpos_), ec);
      rpos_ += used;
      if (!ec && parser.is_header_done()) break;
      if (ec == bhttp::error::header_limit) {
        writeSimpleError(431, "");
        return false;
      }
      if (ec && ec != bhttp::error::need_more) {
        writeSimpleError(400, "");
        return false;
      }
    }
    conn_.setReadDeadline(headDeadline ? *headDeadline : idleDeadline);
    auto n = fill();
    if (!n || *n == 0) return false;  // closed, reset, or timed out: nothing to answer
    if (srv.closing.load() && !headDeadline) return false;
  }
  firstRequest_ = false;

  // The request.
  if (parser.hostCount > 1) {
    writeSimpleError(400, "too many Host headers");
    return false;
  }
  if (req.protoMajor != 1) {
    writeSimpleError(505, "unsupported protocol version");
    return false;
  }
  if (req.method == "CONNECT" && !hasPrefix(req.requestURI, "/")) {
    req.url.host = req.requestURI;
  } else {
    auto u = URL::parseRequestURI(req.requestURI);
    if (!u) {
      writeSimpleError(400, "");
      return false;
    }
    req.url = std::move(*u);
  }
  if (req.host.empty() && !req.url.host.empty()) req.host = req.url.host;
  if (!req.url.host.empty() && req.method != "CONNECT") req.host = req.url.host;
  if (req.protoAtLeast(1, 1) && parser.hostCount == 0 && req.method != "CONNECT") {
    writeSimpleError(400, "missing required Host header");
    return false;
  }
  for (unsigned char ch : req.host) {
    if (ch <= ' ' || ch == 0x7f || ch == '/' || ch == '\\' || ch == '"') {
      writeSimpleError(400, "malformed Host header");
      return false;
    }
  }
  req.close = !parser.keep_alive();
  if (parser.chunked()) {
    req.contentLength = -1;
    req.transferEncoding = {"chunked"};
  } else if (auto cl = parser.content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = 0;
  }
  req.header.del("Transfer-Encoding");
  req.remoteAddr = remote_;
  req.tls = conn_.isTLS();
  parser.eager(true);
  bodyDone = parser.is_done();
  bodyError = false;
  continueSent = false;
  const std::string& expect = req.header.get("Expect");
  expectContinue = false;
  if (!expect.empty()) {
    if (equalFold(expect, "100-continue") && req.protoAtLeast(1, 1)) {
      expectContinue = !bodyDone;
    } else if (!equalFold(expect, "100-continue")) {
      writeSimpleError(417, "");
      return false;
    }
  }
  canWriteContinue = expectContinue;

  auto body = std::make_shared<ServerBody>(this);
  if (!bodyDone) req.setBody(body);
  {
    std::lock_guard lk(cs_->mu);
    req.ctx = Context::background();
    if (cs_->peerClosed) req.ctx.cancel();
    cs_->reqCtx = req.ctx;
  }

  ServerResponseWriter w(*this, req);
  bool aborted = false;
  try {
    srv.opts.handler(w, req);
  } catch (const std::exception& e) {
    log::printf("http: panic serving {}: {}", remote_, e.what());
    aborted = true;
  } catch (...) {
    log::printf("http: panic serving {}: unknown exception", remote_);
    aborted = true;
  }
  body->close();
  {
    std::lock_guard lk(cs_->mu);
    cs_->reqCtx.reset();
  }
  req.ctx.cancel();
  if (w.hijacked()) return false;
  if (aborted) return false;
  w.finish();
  if (w.closeAfter()) return false;
  if (!bodyDone) {
    if (expectContinue && !continueSent) return false;
    // Read what is left of a small body so the connection can be reused.
    char sink[8192];
    size_t drained = 0;
    canWriteContinue = false;
    while (!bodyDone && drained < kMaxPostHandlerDrain) {
      auto n = readBody(sink, sizeof sink);
      if (!n) return false;
      drained += *n;
    }
    if (!bodyDone) return false;
  }
  return !srv.closing.load();
}

}  // namespace

// ---- Impl ----

void Server::Impl::startWatcher() {
  if (epfd >= 0) return;
  epfd = epoll_create1(EPOLL_CLOEXEC);
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd < 0 || wakeFd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &ev);
  watcher = std::thread([this] { watchLoop(); });
}

void Server::Impl::stopWatcher() {
  if (!watcher.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
  watcher.join();
}

// Notices clients that hang up while their request runs and cancels its context.
void Server::Impl::watchLoop() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epfd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;
      std::shared_ptr<ConnState> cs;
      {
        std::lock_guard lk(mu);
        auto it = conns.find(id);
        if (it != conns.end()) cs = it->second;
      }
      if (!cs) continue;
      std::lock_guard lk(cs->mu);
      cs->peerClosed = true;
      if (cs->reqCtx) cs->reqCtx->cancel();
    }
  }
}

void Server::Impl::forget(const std::shared_ptr<ConnState>& cs) {
  {
    std::lock_guard lk(mu);
    std::lock_guard lk2(cs->mu);
    if (cs->conn) {
      if (epfd >= 0) epoll_ctl(epfd, EPOLL_CTL_DEL, cs->fd, nullptr);
      cs->conn.reset();
      cs->fdConn = nullptr;
    }
    conns.erase(cs->id);
  }
  cv.notify_all();
}

void Server::Impl::serveConn(std::shared_ptr<ConnState> cs) {
  Conn* conn;
  {
    std::lock_guard lk(cs->mu);
    conn = cs->conn.get();
  }
  if (auto* tls = dynamic_cast<net::TlsConn*>(conn)) {
    auto st = tls->handshake(true, Clock::now() + opts.headTimeout);
    if (!st) {
      if (!closing.load()) log::printf("http: TLS handshake error from {}: {}", conn->remoteAddr(), st.error().message());
      forget(cs);
      return;
    }
  }
  if (epfd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = cs->id;
    epoll_ctl(epfd, EPOLL_CTL_ADD, cs->fd, &ev);
  }
  {
    ConnRunner runner(*this, cs, *conn);
    runner.run();
  }
  forget(cs);
}

// ---- Server ----

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }

Server::~Server() {
  if (impl_->listenFd >= 0 && !impl_->closing.load()) {
    Context c = Context::background();
    c.cancel();
    (void)shutdown(c);
  }
  impl_->stopWatcher();
}

Status Server::listen(const std::string& addr) {
  if (impl_->listenFd >= 0) return fail("http: server already listening");
  if (!impl_->opts.tlsCertFile.empty() || !impl_->opts.tlsKeyFile.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return fail("tls: " + net::sslErrorText());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, impl_->opts.tlsCertFile.c_str()) != 1) {
      std::string e = net::sslErrorText();
      SSL_CTX_free(ctx);
      return fail(fmt::format("tls: load certificate {}: {}", impl_->opts.tlsCertFile, e));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, impl_->opts.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      std::string e = net::sslErrorText();
      SSL_CTX_free(ctx);
      return fail(fmt::format("tls: load key {}: {}", impl_->opts.tlsKeyFile, e));
    }
    impl_->sslCtx = ctx;
  }
  auto fd = net::listenTCP(addr);
  if (!fd) return fail(fd.error());
  impl_->listenFd = *fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->bound = net::formatAddr(reinterpret_cast<sockaddr*>(&ss));
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) impl_->bound = fmt::format("[::]:{}", ntohs(in6->sin6_port));
    impl_->boundPort = ntohs(in6->sin6_port);
  } else {
    impl_->boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return {};
}

Status Server::listenUnix(const std::string& path) {
  if (impl_->listenFd >= 0) return fail("http: server already listening");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return fail(fmt::format("listen unix {}: path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("listen unix " + path + ": socket"));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error(fmt::format("listen unix {}: bind: {}", path, errnoText(e)), "", e));
  }
  impl_->listenFd = fd;
  impl_->bound = path;
  return {};
}

std::string Server::boundAddress() const { return impl_->bound; }
int Server::boundPort() const { return impl_->boundPort; }
bool Server::isTLS() const { return impl_->sslCtx != nullptr; }

Status Server::serve() {
  std::shared_ptr<Impl> self = impl_;  // outlives a Server destroyed while serving
  Impl& s = *self;
  if (s.listenFd < 0) return fail("http: Server is not listening");
  if (!s.opts.handler) return fail("http: Server has no handler");
  {
    std::lock_guard lk(s.mu);
    s.startWatcher();
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (s.closing.load()) return fail(Error(kServerClosed, kServerClosedKind));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (s.closing.load()) return fail(Error(kServerClosed, kServerClosedKind));
      if (e == EINTR || e == ECONNABORTED) continue;
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      log::printf("http: Accept error: {}; retrying in {}ms", errnoText(e), backoff.count());
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (ss.ss_family != AF_UNIX) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    auto cs = std::make_shared<ConnState>();
    cs->id = s.nextId.fetch_add(1);
    cs->fd = fd;
    if (s.sslCtx) {
      SSL* ssl = SSL_new(s.sslCtx);
      if (!ssl) {
        ::close(fd);
        continue;
      }
      cs->conn = std::make_unique<net::TlsConn>(fd, ssl);
    } else {
      auto fc = std::make_unique<net::FdConn>(fd);
      cs->fdConn = fc.get();
      cs->conn = std::move(fc);
    }
    {
      std::lock_guard lk(s.mu);
      if (s.closing.load()) {
        cs->conn.reset();
        return fail(Error(kServerClosed, kServerClosedKind));
      }
      s.conns.emplace(cs->id, cs);
    }
    try {
      std::thread([self, cs] { self->serveConn(cs); }).detach();
    } catch (const std::system_error& e) {
      log::printf("http: cannot start connection thread: {}", e.what());
      s.forget(cs);
    }
  }
}

Status Server::shutdown(const Context& ctx) {
  Impl& s = *impl_;
  s.closing.store(true);
  if (s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
  for (;;) {
    {
      std::unique_lock lk(s.mu);
      for (auto& [id, cs] : s.conns) {
        std::lock_guard lk2(cs->mu);
        if (cs->conn && (cs->phase == ConnState::Phase::Idle || cs->phase == ConnState::Phase::New)) cs->conn->close();
      }
      if (s.conns.empty()) return {};
      if (ctx.done()) {
        // Past the deadline: cancel what still runs and cut its connections.
        for (auto& [id, cs] : s.conns) {
          std::lock_guard lk2(cs->mu);
          if (cs->reqCtx) cs->reqCtx->cancel();
          if (cs->conn) cs->conn->close();
        }
        auto e = ctx.err();
        return fail(e ? *e : Error(Context::kDeadlineExceeded, Context::kDeadlineExceeded));
      }
      s.cv.wait_for(lk, std::chrono::milliseconds(10));
    }
  }
}

}  // namespace vorna::http
