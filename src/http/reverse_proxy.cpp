// The reverse proxy: one exchange per request, asynchronous on the client's
// event loop when the handler runs there (AsyncExchange), blocking for
// handlers on other threads (serveBlocking). Both use the same upstream pool
// (upstream.cpp), request head, answer parser and upgrade splice.
#include "http/reverse_proxy.h"

#include <array>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "http/message_parser.h"
#include "http/net_internal.h"
#include "http/session.h"
#include "http/upstream.h"

namespace vorna::http {

using namespace detail;
namespace asio = boost::asio;

namespace {

// These names are compared case-insensitively by isHopHeader. removeHopByHop strips them from the
// outgoing request and from the backend's answer.
constexpr std::string_view kHopHeaders[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                             "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                             "Upgrade"};

bool isHopHeader(std::string_view name) {
  // The size check comes first, so most names are rejected without a case-folded compare.
  for (std::string_view hop : kHopHeaders)
    if (hop.size() == name.size() && equalFold(name, hop)) return true;
  return false;
}

void removeHopByHop(Header& h) {
  // The fields the Connection header names go too; copied out first, since
  // deleting moves fields. Nearly always it names only "keep-alive", "close"
  // or "upgrade": no field at all, or one of the list removed below anyway.
  std::vector<std::string> named;
  // Each element of every Connection value is checked. Hop names are skipped because removeIf
  // below drops them anyway, and names with no field are not collected. Example: "Connection:
  // close, X-Trace" with an X-Trace field present collects only X-Trace.
  for (const auto& v : h.values("Connection"))
    forEachListElement(v, [&](std::string_view name) {
      if (!isHopHeader(name) && h.has(name)) named.emplace_back(name);
    });
  h.removeIf([&](std::string_view name) {
    if (isHopHeader(name)) return true;
    for (const auto& n : named)
      if (equalFold(n, name)) return true;
    return false;
  });
}

std::string upgradeType(const Header& h) {
  // The Upgrade value counts only when a Connection value carries the Upgrade token. Otherwise the
  // result is empty, which means no upgrade.
  if (!headerValuesContainToken(h.values("Connection"), "Upgrade")) return "";
  return h.get("Upgrade");
}

// Used only when no body goes out: these methods still get "Content-Length: 0" from
// buildRequestHead.
bool methodWantsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

void defaultErrorHandler(ResponseWriter& w, Request&, const Error& e) {
  log::printf("http: proxy error: {}", e.message());
  // Answers 502 with no body. The error text goes only to the log.
  w.writeHeader(502);
}

// The outgoing request: the client's, shaped by the director, without
// hop-by-hop headers, with X-Forwarded-For. Returns the upgrade asked for.
std::string prepareOutgoing(const std::function<void(ProxyRequest&)>& director, Request& r, ProxyRequest& out) {
  // The copy comes before the director runs, so the director sees the client's method, URL, host
  // and headers and may change them. out.in lets it reach the original request.
  out.method = r.method;
  out.url = r.url;
  out.host = r.host;
  out.header = r.header;
  out.contentLength = r.contentLength;
  out.in = &r;
  if (director) director(out);

  // The upgrade is read before hop-by-hop removal strips Connection and Upgrade. Both are set
  // again below, so the backend still sees the request to switch protocols.
  std::string reqUpType = upgradeType(out.header);
  removeHopByHop(out.header);
  out.header.del("Expect");  // the client's 100-continue is answered by us when the body is read
  // Te is a hop header and was just removed. Only its "trailers" token is passed on.
  if (headerValuesContainToken(r.header.values("Te"), "trailers")) out.header.set("Te", "trailers");
  if (!reqUpType.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", reqUpType);
  }
  // The socket peer's address goes on the end of X-Forwarded-For; a header
  // set to no values by the director means "send none".
  std::string_view ra = r.remoteAddr;
  // rfind takes the last colon, so "[::1]:8080" gives "[::1]", and the brackets are then stripped
  // to "::1". A remoteAddr with no colon adds nothing.
  size_t colon = ra.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view ip = ra.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    const auto& prior = out.header.values("X-Forwarded-For");
    bool omit = out.header.has("X-Forwarded-For") && prior.empty();
    if (omit) {
      out.header.del("X-Forwarded-For");
    } else if (prior.empty()) {
      out.header.set("X-Forwarded-For", std::string(ip));
    } else {
      std::string all = join(prior, ", ");
      all += ", ";
      all += ip;
      out.header.set("X-Forwarded-For", std::move(all));
    }
  }
  return reqUpType;
}

// The request head as it goes on the wire. Returns whether a body follows.
bool buildRequestHead(const ProxyRequest& req, const Target& t, std::string& head, bool& chunked) {
  // Fills head in place and reports chunked through the reference. The caller writes head and then
  // the body framed to match.
  head.clear();
  head += req.method;
  head += ' ';
  // Through an HTTP proxy the request line carries the absolute URL without its fragment.
  // Otherwise it carries only the escaped path and query.
  if (t.viaHttpProxy()) {
    URL abs = req.url;
    abs.fragment.clear();
    head += abs.string();
  } else {
    req.url.appendRequestURI(head);
  }
  head += " HTTP/1.1\r\nHost: ";
  // req.host wins over the URL's host, so a director can send a Host different from the address
  // dialled.
  head += req.host.empty() ? req.url.host : req.host;
  head += "\r\n";
  for (const auto& e : req.header) {
    // Host and the framing fields are written separately, so the header's own copies are skipped.
    // Names that are not tokens are dropped.
    if (e.name == "Host" || e.name == "Content-Length" || e.name == "Transfer-Encoding" || !isToken(e.name)) continue;
    for (const auto& v : e.values) {
      head += e.name;
      head += ": ";
      // CR and LF inside a value become spaces, so a value can never begin a new header line.
      for (char c : v) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
      head += "\r\n";
    }
  }
  if (t.viaHttpProxy() && !t.proxy->user.empty()) {
    head += "Proxy-Authorization: ";
    head += proxyAuthorization(*t.proxy);
    head += "\r\n";
  }
  // A body is sent only when the length is nonzero and the client's request has a body stream. A
  // length of -1 means chunked framing. Example: a POST with length 0 gets "Content-Length: 0" and
  // no body.
  bool hasBody = req.contentLength != 0 && req.in && req.in->body();
  chunked = hasBody && req.contentLength < 0;
  if (hasBody && !chunked) {
    head += "Content-Length: ";
    head += std::to_string(req.contentLength);
    head += "\r\n";
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (methodWantsBody(req.method)) {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return hasBody;
}

// The parser writes fields straight into `header`. Only the head is size-limited; the body has no
// limit. For HEAD, skip tells the parser that no body follows.
void newResponseParser(std::optional<ResponseParser>& p, Header* header, const UpstreamOptions& o, bool head) {
  p.emplace();
  p->header = header;
  p->header_limit(static_cast<std::uint32_t>(o.maxResponseHeaderBytes));
  p->body_limit(boost::none);
  if (head) p->skip(true);
}

Error headError(const BeastError& ec, const ResponseParser& p) {
  // Too many fields and a header over the limit are both reported as a head that is too large.
  if (p.tooManyFields || ec == bhttp::error::header_limit) return Error("malformed HTTP response: response head too large");
  return Error("malformed HTTP response: " + ec.message());
}

// ---- the byte tunnel after a 101 ----

class Splice : public std::enable_shared_from_this<Splice> {
 public:
  // Each direction has its own buffer of this size, allocated at that direction's first read.
  static constexpr size_t kBuf = 8192;
  // a_ is the client side and b_ the backend. Every pending operation holds shared_from_this, so
  // the splice lives until both directions have stopped.
  Splice(Stream client, Stream backend) : a_(std::move(client)), b_(std::move(backend)) {}

  // `toClient`: the 101 head and what the backend sent after it;
  // `toBackend`: what the client sent after its request head.
  void start(std::string toClient, std::string toBackend) {
    toClient_ = std::move(toClient);
    toBackend_ = std::move(toBackend);
    auto self = shared_from_this();
    // The client gets the 101 head first. The backend-to-client pump starts only after that write,
    // so backend bytes never overtake the head.
    a_.asyncWrite(asio::buffer(toClient_), [self](const ErrorCode& ec, size_t) {
      self->toClient_ = std::string();
      if (ec) return self->closeBoth();
      self->pump(self->b_, self->a_, self->bufB_);
    });
    // Client bytes read past its request head are written to the backend before the
    // client-to-backend pump starts. With none, that pump starts at once.
    if (toBackend_.empty()) {
      pump(a_, b_, bufA_);
    } else {
      b_.asyncWrite(asio::buffer(toBackend_), [self](const ErrorCode& ec, size_t) {
        self->toBackend_ = std::string();
        if (ec) return self->closeBoth();
        self->pump(self->a_, self->b_, self->bufA_);
      });
    }
  }

 private:
  void pump(Stream& from, Stream& to, std::unique_ptr<char[]>& buf) {
    if (closed_) return;
    if (!buf) buf.reset(new char[kBuf]);
    // The stream and buffer references stay valid because self keeps the Splice alive. Each
    // direction alternates one read with one full write, so a buffer is never refilled before its
    // bytes went out.
    from.asyncReadSome(asio::buffer(buf.get(), kBuf), [self = shared_from_this(), &from, &to, &buf](const ErrorCode& ec, size_t n) {
      // EOF (n == 0) and any error in either direction close both sides.
      if (ec || n == 0) return self->closeBoth();
      to.asyncWrite(asio::buffer(buf.get(), n), [self, &from, &to, &buf](const ErrorCode& e2, size_t) {
        if (e2) return self->closeBoth();
        self->pump(from, to, buf);
      });
    });
  }
  // Either side ending ends both, as a WebSocket proxy should.
  void closeBoth() {
    // Both directions report their own failure after the first close, so closed_ turns the second
    // call into a no-op.
    if (closed_) return;
    closed_ = true;
    a_.close();
    b_.close();
  }

  Stream a_, b_;
  std::unique_ptr<char[]> bufA_, bufB_;
  std::string toClient_, toBackend_;
  bool closed_ = false;
};

// The backend's header fields, as received, follow the status line. Bytes already read past the
// backend's head come after the blank line.
std::string switchingHead(const ProxyResponse& res, const char* extra, size_t extraLen) {
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& e : res.header)
    for (const auto& v : e.values) {
      head += e.name;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  head += "\r\n";
  head.append(extra, extraLen);
  return head;
}

Status checkUpgrade(const std::string& reqUpType, const ProxyResponse& res) {
  std::string resUpType = upgradeType(res.header);
  // Compared case-insensitively: "websocket" requested and "WebSocket" answered passes, while
  // "h2c" answered to a "websocket" request fails.
  if (!equalFold(reqUpType, resUpType))
    return fail(fmt::format("backend tried to switch protocols {} when {} was requested", quote(resUpType), quote(reqUpType)));
  return {};
}

struct Hooks {
  // Hooks carries the proxy's callbacks into an exchange. state is carried along so that it lives
  // as long as the exchange.
  std::function<Status(ProxyResponse&)> modifyResponse;
  std::function<void(ResponseWriter&, Request&, const Error&)> errorHandler;
  std::shared_ptr<void> state;
};

// ---------------------------------------------------------------------------
// The asynchronous exchange, on the client session's loop.

class AsyncExchange final : public ExchangeListener,
                            public ConnWaiter,
                            public std::enable_shared_from_this<AsyncExchange> {
 public:
  // The Session and the transport implementation are shared, so both outlive every pending
  // callback. Each callback holds the exchange itself through shared_from_this.
  AsyncExchange(std::shared_ptr<Session> s, std::shared_ptr<UpstreamTransport::Impl> t, Hooks hooks)
      : s_(std::move(s)), t_(std::move(t)), hooks_(std::move(hooks)) {}

  void start(Request& r, const std::function<void(ProxyRequest&)>& director) {
    // The connection's header storage is reused request after request.
    out_.header.swap(s_->spareOut);
    resp_.header.swap(s_->spareResp);
    // From here on r_, the request returned by beginAsync, is used instead of r.
    r_ = &s_->beginAsync(r, shared_from_this());
    reqUpType_ = prepareOutgoing(director, *r_, out_);
    auto target = t_->targetFor(out_.url);
    if (!target) return failEarly(target.error());
    target_ = std::move(*target);
    host_ = t_->hostFor(target_);
    // The pool answers through onConn with a connection or an error. false allows a pooled
    // connection; the retry in readHead passes true.
    t_->acquire(s_->loop(), host_, target_, shared_from_this(), false);
  }

 private:
  // ---- the connection ----
  void onConn(std::shared_ptr<UpstreamConn> conn, std::optional<Error> err) override {
    // The exchange may have ended while the dial was pending. The connection then goes back to the
    // pool as reusable.
    if (done_) {
      if (conn) t_->release(host_, std::move(conn), true);
      return;
    }
    if (!conn) return failEarly(err ? *err : Error("dial failed"));
    conn_ = std::move(conn);
    reused_ = conn_->reused;
    // The head is built into the connection's own write buffer, which the pending write reads
    // from.
    hasBody_ = buildRequestHead(out_, target_, conn_->wbuf, chunked_);
    upWriting_ = true;
    conn_->stream.asyncWrite(asio::buffer(conn_->wbuf), [self = shared_from_this(), c = conn_](const ErrorCode& ec, size_t) {
      self->upWriting_ = false;
      // c != conn_ means this callback belongs to a connection that was already given up, for
      // instance before a retry, so it is ignored.
      if (self->done_ || c != self->conn_) return;
      if (ec) {
        self->writeFailed_ = true;
        return;  // the answer read reports it (a backend may answer early)
      }
      if (self->hasBody_) self->nextBody();
      else self->watchClient();
    });
    // The answer cannot have come yet: a read now would be a system call that
    // finds nothing. On the loop's next turn, after its other work, it often
    // has; otherwise the read waits for it as usual.
    s_->loop().post([self = shared_from_this(), c = conn_] {
      if (!self->done_ && c == self->conn_) self->readHead();
    });
  }

  // Called once the whole request went out.
  void watchClient() {
    // The head write, the last body write and the body splice all call this. The flag makes it run
    // once. watchClose makes the session report a client close through onClientClosed.
    if (!watching_) {
      watching_ = true;
      s_->watchClose();
      armHeadTimer();
    }
  }

  // The answer's head has responseHeaderTimeout from the end of the request.
  void armHeadTimer() {
    auto limit = t_->opts.responseHeaderTimeout;
    // A zero or negative limit means no timeout. Example: with a 30 s limit, the count starts when
    // the last request byte was written, not when the connection was acquired.
    if (limit.count() <= 0 || headCame_ || done_) return;
    headTimer_.emplace(s_->loop().context());
    headTimer_->expires_after(limit);
    headTimer_->async_wait([self = shared_from_this()](const ErrorCode& ec) {
      // ec is set when stopHeadTimer cancels the wait.
      if (ec || self->done_ || self->headCame_) return;
      self->failEarly(Error("timeout awaiting response headers", kIOTimeoutKind, ETIMEDOUT));
    });
  }

  // The pending wait holds the exchange: it ends with the head or the exchange.
  void stopHeadTimer() {
    if (headTimer_) headTimer_->cancel();
  }

  // ---- the request body, client to backend ----
  void onRequestBody(std::span<const std::string_view> pieces, bool done, bool failed) override {
    // The session delivers pieces from reads that nextBody started. Each batch is written before
    // the next read is asked for, so at most one body write is pending.
    if (done_ || bodyStopped_ || !conn_) return;
    if (failed) return failEarly(Error("read request body: unexpected EOF"));
    bufs_.clear();
    frames_.clear();
    // sent_ counts payload bytes only, without chunk framing, for the length check below.
    size_t n = 0;
    for (auto p : pieces) n += p.size();
    sent_ += static_cast<int64_t>(n);
    if (chunked_) {
      for (auto p : pieces) {
        // An empty piece is skipped because a zero-size chunk would end a chunked body early.
        if (p.empty()) continue;
        frames_.push_back(fmt::format("{:x}\r\n", p.size()));
      }
      // frames_ is filled completely before any buffer points into it, since growing the vector
      // moves its strings. Example: pieces of 5 and 300 bytes give "5\r\n", the 5 bytes, "\r\n",
      // then "12c\r\n", the 300 bytes, "\r\n".
      size_t i = 0;
      for (auto p : pieces) {
        if (p.empty()) continue;
        bufs_.push_back(asio::buffer(frames_[i++]));
        bufs_.push_back(asio::buffer(p.data(), p.size()));
        bufs_.push_back(asio::buffer("\r\n", 2));
      }
      if (done) bufs_.push_back(asio::buffer("0\r\n\r\n", 5));
    } else {
      for (auto p : pieces) bufs_.push_back(asio::buffer(p.data(), p.size()));
    }
    // A fixed-length body that ends short or long fails before its last piece is written. Example:
    // Content-Length 10 with 8 bytes at done fails.
    if (done && !chunked_ && sent_ != out_.contentLength) {
      return failEarly(Error("http: ContentLength mismatch with body length"));
    }
    upWriting_ = true;
    conn_->stream.asyncWrite(bufs_, [self = shared_from_this(), done, c = conn_](const ErrorCode& ec, size_t) {
      self->upWriting_ = false;
      if (self->done_ || c != self->conn_) return;
      if (ec) {
        self->writeFailed_ = true;
        self->bodyStopped_ = true;
        return;
      }
      if (done) {
        self->bodySent_ = true;
        self->watchClient();
        return;
      }
      if (!self->bodyStopped_) self->nextBody();
    });
  }

  // The rest of a body of declared length moves socket to socket when both
  // sides allow it; otherwise it is read piece by piece.
  void nextBody() {
    // Only fixed-length bodies with bytes still owed are offered to spliceRequestBody. When it
    // returns false, the bytes are read through readBodyAsync and arrive in onRequestBody.
    if (!chunked_ && out_.contentLength > sent_) {
      upWriting_ = true;
      auto c = conn_;
      bool spliced = s_->spliceRequestBody(
          conn_->stream, out_.contentLength - sent_, c, [self = shared_from_this(), c](Session::SpliceEnd e) {
            self->upWriting_ = false;
            if (self->done_ || c != self->conn_) return;
            if (e == Session::SpliceEnd::kDone) {
              // The splice moved exactly the bytes still owed, so sent_ becomes the declared
              // length.
              self->sent_ = self->out_.contentLength;
              self->bodySent_ = true;
              self->watchClient();
            } else if (e == Session::SpliceEnd::kSourceFailed) {
              self->failEarly(Error("read request body: unexpected EOF"));
            } else {
              self->writeFailed_ = true;
              self->bodyStopped_ = true;
            }
          });
      if (spliced) return;
      upWriting_ = false;
    }
    s_->readBodyAsync();
  }

  // ---- the answer's head ----
  void readHead() {
    // A parser survives across reads until its head is complete. It is reset only for an interim
    // answer or for a retry.
    if (!parser_) newResponseParser(parser_, &resp_.header, t_->opts, out_.method == "HEAD");
    if (conn_->avail() > 0) {
      gotAny_ = true;
      BeastError ec;
      // Only the bytes the parser consumed advance rpos. Bytes past the head stay buffered for the
      // body or the splice.
      size_t used = parser_->put(asio::const_buffer(conn_->data(), conn_->avail()), ec);
      conn_->rpos += used;
      if (!ec && parser_->is_header_done()) return headReady();
      if (ec && ec != bhttp::error::need_more) return failEarly(headError(ec, *parser_));
    }
    conn_->compact();
    // After compact() a full buffer means the head alone fills kBufSize.
    if (conn_->rend == UpstreamConn::kBufSize) return failEarly(Error("malformed HTTP response: response head too large"));
    readUpstream([](AsyncExchange* self, const ErrorCode& ec, size_t n) {
          if (n > 0) return self->readHead();
          // Nothing came: a reused connection the backend had closed is
          // retried once on a new one when the request has no body.
          if (!self->gotAny_ && self->reused_ && !self->hasBody_ && self->attempt_ == 0 && !self->clientGone_) {
            // attempt_ allows this retry at most once. The old connection is released as not
            // reusable, and acquire is asked for a fresh one (true).
            self->attempt_ = 1;
            self->t_->release(self->host_, std::move(self->conn_), false);
            self->conn_.reset();
            self->parser_.reset();
            self->resp_.header.clear();
            self->t_->acquire(self->s_->loop(), self->host_, self->target_, self->shared_from_this(), true);
            return;
          }
          // A client close made the backend stream fail, so nothing is reported.
          if (self->clientGone_) return self->end(false);
          // A failed request write with no answer bytes is reported as the write failure, not as
          // the empty read.
          if (self->writeFailed_ && !self->gotAny_) return self->failEarly(Error("write: broken pipe"));
          self->failEarly(Error(self->gotAny_ ? "unexpected EOF reading response head" : (ec && ec != asio::error::eof ? ec.message() : "EOF")));
        });
  }

  void headReady() {
    int status = parser_->status;
    // The parser and header are reset, so the final answer is parsed into a clean header.
    if (status >= 100 && status < 200 && status != 101) {
      // Interim answers (100 Continue, 103 Early Hints) are skipped.
      parser_.reset();
      resp_.header.clear();
      return readHead();
    }
    headCame_ = true;
    stopHeadTimer();
    resp_.status = status;
    resp_.in = r_;
    resp_.outRequest = &out_;
    if (status == 101) return upgrade();
    removeHopByHop(resp_.header);
    // streamOnLoop_ marks that body bytes still come on the loop, so readBody and bufferBody in
    // the hook refuse to block for them.
    resp_.streamOnLoop_ = !parser_->is_done();
    if (hooks_.modifyResponse) {
      if (auto st = hooks_.modifyResponse(resp_); !st) return failEarly(st.error());
    }
    ServerWriter& w = s_->writer();
    w.header().takeFrom(resp_.header);
    w.writeHeader(resp_.status);
    headSent_ = true;
    // replaced_ is set when the hook called replaceBody, readBody or bufferBody.
    if (resp_.replaced_) {
      // The hook's body replaces the backend's, whose rest is not read.
      replaced_ = true;
      if (!resp_.replaced_->empty()) w.write(*resp_.replaced_);
      w.flush();
      // The backend's rest is left unread, so its connection cannot be reused.
      releaseConn(false);
      upstreamDone_ = true;
      clientWriting_ = true;
      s_->flushAsync();
      return;
    }
    // eager lets one put() call go on from the head into body bytes.
    parser_->eager(true);
    bodyBytes();
  }

  // ---- the answer's body, backend to client ----
  void bodyBytes() {
    ServerWriter& w = s_->writer();
    bool wrote = false;
    // Each put yields body pieces as views, and they are written to the client in order. rpos
    // advances only after they were written.
    while (!parser_->is_done() && conn_->avail() > 0) {
      parser_->collectViews();
      BeastError ec;
      size_t used = parser_->put(asio::const_buffer(conn_->data(), conn_->avail()), ec);
      // need_buffer here means the parser paused for its views to be taken; it is not an error.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        conn_->rpos += used;
        return failBody(Error("malformed response body: " + ec.message()));
      }
      for (size_t i = 0; i < parser_->viewCount; ++i) {
        if (!w.write(parser_->views[i])) return end(false);
        wrote = true;
      }
      conn_->rpos += used;
      // used == 0 with no error means the parser needs more bytes than are buffered.
      if (used == 0) break;
    }
    if (parser_->is_done()) {
      upstreamDone_ = true;
      // The backend's part is over: its connection is free for the next request now.
      releaseConn(reusableNow());
    }
    // A client flush starts when there are new bytes, on the first pass so the head goes out, or
    // at the end. onClientWritten continues from there. Otherwise more is read from the backend.
    if (wrote || !flushedHead_ || upstreamDone_) {
      flushedHead_ = true;
      w.flush();
      clientWriting_ = true;
      s_->flushAsync();
      return;
    }
    readBody();
  }

  void onClientWritten(bool ok) override {
    clientWriting_ = false;
    if (done_) return;
    if (!ok) {
      clientGone_ = true;
      return end(false);
    }
    // The body finished while the client write was pending, so the exchange ends cleanly.
    if (upstreamDone_) return end(true);
    readBody();
  }

  // Reads from the backend into the connection's buffer, then calls `next`
  // unless the exchange ended meanwhile.
  template <class Next>
  void readUpstream(Next next) {
    upReading_ = true;
    // Reads append at rend into the free tail of the connection's buffer. Callers compact first.
    conn_->stream.asyncReadSome(asio::buffer(conn_->buf.get() + conn_->rend, UpstreamConn::kBufSize - conn_->rend),
                                [self = shared_from_this(), c = conn_, next](const ErrorCode& ec, size_t n) {
                                  self->upReading_ = false;
                                  if (self->done_ || c != self->conn_) return;
                                  c->rend += n;
                                  next(self.get(), ec, n);
                                });
  }

  void readBody() {
    conn_->compact();
    if (spliceAnswer()) return;
    readUpstream([](AsyncExchange* self, const ErrorCode& ec, size_t n) {
          if (n > 0) return self->bodyBytes();
          if (self->clientGone_) return self->end(false);
          BeastError pe;
          // A read of nothing is EOF. put_eof tells whether the body was delimited by the close.
          self->parser_->put_eof(pe);
          if (!pe && self->parser_->is_done()) {
            // A body delimited by the end of the connection.
            self->keepAlive_ = false;
            self->upstreamDone_ = true;
            self->releaseConn(false);
            self->s_->writer().flush();
            self->clientWriting_ = true;
            self->s_->flushAsync();
            return;
          }
          self->failBody(Error(ec && ec != asio::error::eof ? ec.message() : "unexpected EOF"));
        });
  }

  // The rest of an answer of declared length, when nothing of it waits in
  // the connection's buffer, moves socket to socket if both sides allow it.
  bool spliceAnswer() {
    // Buffered bytes and a replaced body must go through the parser. Only an empty buffer with a
    // known remaining length qualifies.
    if (replaced_ || conn_->avail() > 0 || parser_->is_done()) return false;
    auto left = parser_->content_length_remaining();
    if (!left) return false;
    upReading_ = true;
    auto c = conn_;
    bool spliced = s_->spliceAnswerBody(conn_->stream, int64_t(*left), c, [self = shared_from_this(), c](Session::SpliceEnd e) {
      self->upReading_ = false;
      if (self->done_ || c != self->conn_) return;
      if (self->clientGone_) return self->end(false);
      if (e == Session::SpliceEnd::kDone) {
        self->upstreamDone_ = true;
        // The splice wrote the answer's end itself, so the exchange ends without another flush.
        self->releaseConn(self->reusableNow());
        return self->end(true);
      }
      if (e == Session::SpliceEnd::kSinkFailed) {
        self->clientGone_ = true;
        return self->end(false);
      }
      self->failBody(Error("unexpected EOF"));
    });
    if (!spliced) upReading_ = false;
    return spliced;
  }

  // ---- the end ----
  void onClientClosed() override {
    if (done_) return;
    clientGone_ = true;
    // Closing the stream completes pending backend reads and writes with errors. Their callbacks
    // see clientGone_ and end the exchange.
    if (conn_) conn_->stream.close();  // pending backend operations end with an error
    else end(false);
  }

  // Before anything was sent to the client: the error handler answers.
  void failEarly(const Error& e) {
    if (done_) return;
    // Once the head went out, an error answer is no longer possible, so the answer is cut instead.
    if (headSent_) return failBody(e);
    if (clientGone_) return end(false);
    releaseConn(false);
    done_ = true;
    stopHeadTimer();
    recycle();
    auto& onError = hooks_.errorHandler;
    // The handler writes through the session's writer as for any handler answer. endAsync(true)
    // then lets the session finish that answer.
    if (onError) onError(s_->writer(), *r_, e);
    else defaultErrorHandler(s_->writer(), *r_, e);
    s_->endAsync(true);
  }

  // The backend failed mid-body: the client's answer is cut, never completed.
  void failBody(const Error& e) {
    if (!clientGone_) log::printf("httputil: ReverseProxy read error during body copy: {}", e.message());
    end(false);
  }

  // A connection is reusable only when its answer was fully read, both sides keep it alive, the
  // whole request body was sent, and no read or write of this exchange is still pending on it.
  bool reusableNow() const {
    return upstreamDone_ && !replaced_ && keepAlive_ && parser_ && parser_->keep_alive() && (!hasBody_ || bodySent_) &&
           !writeFailed_ && !upWriting_ && !upReading_;
  }

  void end(bool ok) {
    if (done_) return;
    done_ = true;
    stopHeadTimer();
    // Only a clean end can return the connection to the pool. An ended-early exchange closes it.
    releaseConn(ok && reusableNow());
    recycle();
    s_->endAsync(ok);
  }

  void recycle() {
    out_.header.clear();
    resp_.header.clear();
    out_.header.swap(s_->spareOut);
    resp_.header.swap(s_->spareResp);
  }

  void releaseConn(bool reusable) {
    if (!conn_) return;
    auto c = std::move(conn_);
    conn_.reset();
    if (!reusable) c->stream.close();
    t_->release(host_, std::move(c), reusable);
  }

  // done_ is set before the handoff, so no late callback of the exchange touches the connection or
  // the session again.
  void upgrade() {
    if (auto st = checkUpgrade(reqUpType_, resp_); !st) return failEarly(st.error());
    if (hooks_.modifyResponse) {
      if (auto st = hooks_.modifyResponse(resp_); !st) return failEarly(st.error());
    }
    done_ = true;
    // Bytes already read past the backend's 101 head reach the client right after it.
    std::string toClient = switchingHead(resp_, conn_->data(), conn_->avail());
    recycle();
    // Those bytes now belong to the splice, so the buffer is marked consumed before the connection
    // is released.
    conn_->rpos = conn_->rend;
    auto [client, buffered] = s_->takeStream();
    // The stream moves into the splice, and the emptied connection is released as not reusable.
    Stream backend = std::move(conn_->stream);
    releaseConn(false);
    auto splice = std::make_shared<Splice>(std::move(client), std::move(backend));
    splice->start(std::move(toClient), std::move(buffered));
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<UpstreamTransport::Impl> t_;
  Hooks hooks_;
  Request* r_ = nullptr;
  ProxyRequest out_;
  ProxyResponse resp_;
  std::string reqUpType_;
  Target target_;
  std::shared_ptr<HostPool> host_;
  std::shared_ptr<UpstreamConn> conn_;
  std::optional<ResponseParser> parser_;
  std::optional<asio::steady_timer> headTimer_;
  std::vector<asio::const_buffer> bufs_;
  std::vector<std::string> frames_;
  int64_t sent_ = 0;
  int attempt_ = 0;
  bool reused_ = false;
  bool hasBody_ = false;
  bool chunked_ = false;
  bool bodySent_ = false;
  bool bodyStopped_ = false;
  bool writeFailed_ = false;
  bool gotAny_ = false;
  bool headCame_ = false;
  bool headSent_ = false;
  bool flushedHead_ = false;
  bool replaced_ = false;
  bool upstreamDone_ = false;
  bool keepAlive_ = true;
  bool upWriting_ = false;
  bool upReading_ = false;
  bool clientWriting_ = false;
  bool clientGone_ = false;
  bool watching_ = false;
  bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The blocking side: a handler on a worker (or a test) waits for the loop.

namespace {

// Runs an asynchronous operation of `c` on its loop and waits for it.
std::pair<ErrorCode, size_t> waitRead(UpstreamConn& c) {
  // Compacts first so the read fills the buffer's tail. The caller adds n to rend itself. The
  // calling thread blocks until the loop reports the result.
  c.compact();
  return runOnLoopAndWait<std::pair<ErrorCode, size_t>>(c.loop, [&c](std::function<void(std::pair<ErrorCode, size_t>)> done) {
    c.stream.asyncReadSome(asio::buffer(c.buf.get() + c.rend, UpstreamConn::kBufSize - c.rend),
                           [done](const ErrorCode& ec, size_t n) { done({ec, n}); });
  });
}

// data only needs to stay valid until the write completes, and the caller waits for that.
ErrorCode waitWrite(UpstreamConn& c, std::string_view data) {
  return runOnLoopAndWait<ErrorCode>(c.loop, [&c, data](std::function<void(ErrorCode)> done) {
    c.stream.asyncWrite(asio::buffer(data.data(), data.size()), [done](const ErrorCode& ec, size_t) { done(ec); });
  });
}

}  // namespace

// Closes the connection of an exchange whose context is cancelled, as long
// as the exchange still holds it: a connection back in the pool (its lease
// moved on) is never touched. Outside the unnamed namespace because
// UpstreamBody, which the header declares, holds one.
class CancelHook {
 public:
  // A weak pointer and the lease number are captured, and the close runs on the connection's loop.
  // Example: taken at lease 7, if the pool has since handed the connection out as lease 8, a
  // cancel does nothing.
  CancelHook(const Context& ctx, const std::shared_ptr<UpstreamConn>& c) : ctx_(ctx) {
    std::weak_ptr<UpstreamConn> weak = c;
    uint64_t lease = c->lease;
    EventLoop* loop = &c->loop;
    id_ = ctx_.onCancel([weak, lease, loop] {
      loop->post([weak, lease] {
        auto conn = weak.lock();
        if (conn && conn->lease == lease) conn->stream.close();
      });
    });
  }
  // Deregistering stops a later cancel from reaching a connection this exchange no longer holds.
  ~CancelHook() { ctx_.removeOnCancel(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context ctx_;
  uint64_t id_ = 0;
};

// Closes a blocking exchange's connection when the answer's head has not come
// in time; the caller then reports the time-out instead of the closed stream.
class HeadTimer {
 public:
  HeadTimer(std::chrono::milliseconds limit, const std::shared_ptr<UpstreamConn>& c) : loop_(&c->loop) {
    if (limit.count() <= 0) return;
    timer_ = std::make_shared<asio::steady_timer>(c->loop.context());
    std::weak_ptr<UpstreamConn> weak = c;
    uint64_t lease = c->lease;
    // The timer belongs to the loop's context, so it is armed on the loop, not on the caller's
    // thread.
    loop_->post([timer = timer_, limit, weak, lease, fired = fired_] {
      timer->expires_after(limit);
      timer->async_wait([weak, lease, fired](const ErrorCode& ec) {
        if (ec) return;
        auto conn = weak.lock();
        if (!conn || conn->lease != lease) return;
        // fired is set before the close, so a reader seeing an empty read reports a timeout rather
        // than EOF.
        fired->store(true);
        conn->stream.close();
      });
    });
  }
  ~HeadTimer() {
    // Cancelling is posted as well, and the lambda keeps the shared timer alive until it runs.
    if (timer_) loop_->post([timer = timer_] { timer->cancel(); });
  }
  HeadTimer(const HeadTimer&) = delete;
  HeadTimer& operator=(const HeadTimer&) = delete;
  bool fired() const { return fired_->load(); }

 private:
  EventLoop* loop_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

// The body of a backend's answer read by a blocking caller; its connection
// goes back to the pool once the body was read to the end.
class UpstreamBody {
 public:
  UpstreamBody(std::shared_ptr<UpstreamTransport::Impl> t, std::shared_ptr<HostPool> h, std::shared_ptr<UpstreamConn> c,
               std::optional<ResponseParser> p, const Context& ctx)
      : t_(std::move(t)), host_(std::move(h)), conn_(std::move(c)), parser_(std::move(p)), cancel_(ctx, conn_) {
    // An answer with no body, such as one to HEAD, is already complete, so its connection goes
    // back at once.
    done_ = parser_->is_done();
    finishIfDone();
  }
  ~UpstreamBody() { giveBack(false); }

  Result<size_t> read(char* dst, size_t n) {
    if (done_ || n == 0) return size_t{0};
    if (!conn_) return fail("http: read on closed response body");
    ResponseParser& p = *parser_;
    // copyInto directs the parser's body output into dst with room for n. got then counts the
    // bytes placed there.
    p.copyInto(dst, n);
    for (;;) {
      if (conn_->avail() > 0) {
        BeastError ec;
        size_t used = p.put(asio::const_buffer(conn_->data(), conn_->avail()), ec);
        conn_->rpos += used;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) return failed(Error("malformed response body: " + ec.message()));
        if (p.is_done()) {
          done_ = true;
          size_t got = p.got;
          finishIfDone();
          return got;
        }
        // Returns as soon as some bytes reached dst, rather than filling all n.
        if (p.got > 0) return p.got;
        // The parser consumed bytes without giving output, so the rest of the buffer is tried
        // before blocking.
        if (!ec && used > 0) continue;
      }
      // Nothing usable is buffered, so the call blocks for more from the backend.
      auto [ec, k] = waitRead(*conn_);
      conn_->rend += k;
      if (k > 0) continue;
      BeastError pe;
      p.put_eof(pe);
      if (!pe && p.is_done()) {
        done_ = true;
        keepAlive_ = false;
        finishIfDone();
        return p.got;
      }
      // The cancel hook closes the stream, and those reads end with these errors, so they are
      // reported as cancellation.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return failed(Error(Context::kCanceled, Context::kCanceled));
      return failed(Error("unexpected EOF"));
    }
  }

  // The release runs on the connection's loop because the pool is used there. The caller's thread
  // only posts.
  void giveBack(bool reusable) {
    if (!conn_) return;
    auto c = std::move(conn_);
    conn_.reset();
    auto t = t_;
    auto h = host_;
    EventLoop& l = c->loop;
    l.post([t, h, c = std::move(c), reusable]() mutable {
      if (!reusable) c->stream.close();
      t->release(h, std::move(c), reusable);
    });
  }

 private:
  Result<size_t> failed(Error e) {
    giveBack(false);
    return fail(std::move(e));
  }
  void finishIfDone() {
    if (!done_ || !conn_ || parser_->status == 101) return;
    giveBack(keepAlive_ && parser_->keep_alive());
  }

  std::shared_ptr<UpstreamTransport::Impl> t_;
  std::shared_ptr<HostPool> host_;
  std::shared_ptr<UpstreamConn> conn_;
  std::optional<ResponseParser> parser_;
  CancelHook cancel_;
  bool done_ = false;
  bool keepAlive_ = true;
};

ProxyResponse::ProxyResponse() = default;
ProxyResponse::~ProxyResponse() = default;

bool ProxyResponse::hasStream() const { return stream != nullptr || streamOnLoop_ || !pushedBack_.empty(); }

// The rest is read once and kept as replaced_. A second call returns it, and the exchange then
// sends these bytes instead of the stream.
Result<std::string> ProxyResponse::readBody(size_t limit) {
  if (replaced_) {
    if (replaced_->size() > limit) return fail(Error("http: response body too large", kRequestBodyTooLargeKind));
    return *replaced_;
  }
  // On the loop the body arrives asynchronously, so a blocking read is refused.
  if (streamOnLoop_) return fail("http: response body read on the event loop; the exchange must run on a worker");
  // Bytes put back by an earlier bufferBody come first.
  std::string out = std::move(pushedBack_);
  pushedBack_.clear();
  if (out.size() > limit) return fail(Error("http: response body too large", kRequestBodyTooLargeKind));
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

// Unlike readBody, a body that is too long is not an error: the result is nullopt, and the bytes
// read so far stay in pushedBack_ for the normal copy. Example: limit 10 and a long stream stop
// after the first read of up to 16384 bytes, which go back with the stream kept.
std::optional<std::string> ProxyResponse::bufferBody(size_t limit) {
  if (replaced_) {
    if (replaced_->size() > limit) return std::nullopt;
    return *replaced_;
  }
  if (streamOnLoop_) return std::nullopt;
  std::string got = std::move(pushedBack_);
  pushedBack_.clear();
  if (stream) {
    char buf[16384];
    // The loop runs while got is within the limit, so it can overshoot by one read.
    while (got.size() <= limit) {
      auto n = stream->read(buf, sizeof buf);
      if (!n || *n == 0) {
        // Only a clean end drops the stream. After a failed read the stream stays, and the check
        // below sees it.
        if (n) stream.reset();
        break;
      }
      got.append(buf, *n);
    }
  }
  if (got.size() > limit || stream) {
    // Too long, or a read failed: the bytes go back in front of the rest.
    pushedBack_ = std::move(got);
    return std::nullopt;
  }
  replaced_ = got;
  return got;
}

// The new length replaces the framing headers, so the client gets exactly this body.
void ProxyResponse::replaceBody(std::string body) {
  header.set("Content-Length", std::to_string(body.size()));
  header.del("Transfer-Encoding");
  stream.reset();
  pushedBack_.clear();
  replaced_ = std::move(body);
}

namespace {

// One blocking exchange: the handler's thread drives it, the loop does the I/O.
void serveBlocking(const std::function<void(ProxyRequest&)>& director, const Hooks& hooks,
                   const std::shared_ptr<UpstreamTransport::Impl>& t, ResponseWriter& w, Request& r) {
  auto onError = [&](const Error& e) {
    if (hooks.errorHandler) hooks.errorHandler(w, r, e);
    else defaultErrorHandler(w, r, e);
  };
  ProxyRequest out;
  std::string reqUpType = prepareOutgoing(director, r, out);
  auto target = t->targetFor(out.url);
  if (!target) return onError(target.error());
  auto host = t->hostFor(*target);
  Session* session = w.session();
  // Without a connection of its own, a target always uses the same loop, so
  // that blocking callers share its pooled connections.
  auto& loops = EventLoops::get();
  // Example: a host key hashing to 13 with 4 loops uses loop 1.
  EventLoop& loop = session ? session->loop() : loops.at(std::hash<std::string>()(host->key) % loops.size());
  const Context& ctx = r.ctx;

  std::string head;
  bool chunked = false;
  bool hasBody = buildRequestHead(out, *target, head, chunked);
  auto giveBack = [&](std::shared_ptr<UpstreamConn> c, bool reusable) {
    loop.post([t, host, c = std::move(c), reusable]() mutable {
      if (!reusable) c->stream.close();
      t->release(host, std::move(c), reusable);
    });
  };

  // At most two passes, since retryable() allows another only on attempt 0.
  for (int attempt = 0;; ++attempt) {
    auto waiter = std::make_shared<BlockingWaiter>();
    // acquire runs on the loop. A retry asks for a fresh connection.
    loop.post([t, host, tg = *target, waiter, &loop, fresh = attempt > 0] { t->acquire(loop, host, tg, waiter, fresh); });
    auto got = waiter->wait();
    if (!got) {
      if (ctx.done()) return onError(Error(Context::kCanceled, Context::kCanceled));
      return onError(got.error());
    }
    std::shared_ptr<UpstreamConn> conn = std::move(*got);
    bool reused = conn->reused;
    std::optional<CancelHook> cancel;
    cancel.emplace(ctx, conn);
    // This is the same rule as the asynchronous side: a reused connection, no body, the first
    // attempt, and a request not cancelled.
    auto retryable = [&] { return reused && !hasBody && attempt == 0 && !ctx.done(); };

    ErrorCode wec = waitWrite(*conn, head);
    if (!wec && hasBody) {
      std::unique_ptr<char[]> buf(new char[UpstreamConn::kBufSize]);
      int64_t sent = 0;
      for (;;) {
        auto n = r.read(buf.get(), UpstreamConn::kBufSize);
        if (!n) {
          cancel.reset();
          giveBack(std::move(conn), false);
          return onError(n.error().wrap("read request body"));
        }
        if (*n == 0) break;
        sent += static_cast<int64_t>(*n);
        // Each read becomes one chunk. Example: 4096 bytes go out as "1000\r\n", the bytes,
        // "\r\n".
        if (chunked) {
          std::string frame = fmt::format("{:x}\r\n", *n);
          frame.append(buf.get(), *n);
          frame += "\r\n";
          wec = waitWrite(*conn, frame);
        } else {
          wec = waitWrite(*conn, std::string_view(buf.get(), *n));
        }
        if (wec) break;
      }
      if (!wec && chunked) wec = waitWrite(*conn, "0\r\n\r\n");
      if (!wec && !chunked && sent != out.contentLength) {
        cancel.reset();
        giveBack(std::move(conn), false);
        return onError(Error("http: ContentLength mismatch with body length"));
      }
    }
    // Only a retryable failure loops. Other write failures still go on to read, as the next
    // comment says.
    if (wec && retryable()) {
      cancel.reset();
      giveBack(std::move(conn), false);
      continue;
    }
    // Even after a failed write the backend may have answered (say, 413).

    auto resp = std::make_unique<ProxyResponse>();
    resp->in = &r;
    resp->outRequest = &out;
    std::optional<HeadTimer> headTimer;
    // As on the asynchronous side, the timer starts only after the whole request was written.
    headTimer.emplace(t->opts.responseHeaderTimeout, conn);
    std::optional<ResponseParser> parser;
    bool gotAny = false;
    std::optional<Error> readErr;
    for (;;) {
      newResponseParser(parser, &resp->header, t->opts, out.method == "HEAD");
      resp->header.clear();
      bool headDone = false;
      for (;;) {
        if (conn->avail() > 0) {
          gotAny = true;
          BeastError ec;
          size_t used = parser->put(asio::const_buffer(conn->data(), conn->avail()), ec);
          conn->rpos += used;
          if (!ec && parser->is_header_done()) {
            headDone = true;
            break;
          }
          if (ec && ec != bhttp::error::need_more) {
            readErr = headError(ec, *parser);
            break;
          }
        }
        // A full buffer with nothing consumed means the head does not fit.
        if (conn->rend == UpstreamConn::kBufSize && conn->rpos == 0) {
          readErr = Error("malformed HTTP response: response head too large");
          break;
        }
        auto [ec, k] = waitRead(*conn);
        conn->rend += k;
        if (k == 0) {
          // The cause of an empty read is chosen in order: the head timer closed the stream, the
          // request was cancelled, part of a head had come, or a plain EOF.
          if (headTimer->fired()) readErr = Error("timeout awaiting response headers", kIOTimeoutKind, ETIMEDOUT);
          else if (ctx.done()) readErr = Error(Context::kCanceled, Context::kCanceled);
          else if (gotAny) readErr = Error("unexpected EOF reading response head");
          else readErr = Error(ec && ec != asio::error::eof ? ec.message() : "EOF");
          break;
        }
      }
      if (!headDone) break;
      if (parser->status >= 100 && parser->status < 200 && parser->status != 101) continue;
      break;
    }
    headTimer.reset();
    if (readErr) {
      cancel.reset();
      giveBack(std::move(conn), false);
      // A timeout is not retried.
      if (!gotAny && retryable() && !readErr->is(kIOTimeoutKind)) continue;
      if (wec && !gotAny) return onError(Error("write: " + wec.message()));
      return onError(*readErr);
    }
    // This hook is dropped here; UpstreamBody sets up its own for the body reads.
    cancel.reset();
    parser->eager(true);
    resp->status = parser->status;

    if (resp->status == 101) {
      if (auto st = checkUpgrade(reqUpType, *resp); !st) {
        giveBack(std::move(conn), false);
        return onError(st.error());
      }
      if (hooks.modifyResponse) {
        if (auto st = hooks.modifyResponse(*resp); !st) {
          giveBack(std::move(conn), false);
          return onError(st.error());
        }
      }
      // The splice needs the client's stream on the backend connection's loop. A writer without a
      // session, or on another loop, cannot hand it over.
      if (!session || &session->loop() != &conn->loop) {
        giveBack(std::move(conn), false);
        return onError(Error("can't switch protocols using non-Hijacker ResponseWriter"));
      }
      std::string toClient = switchingHead(*resp, conn->data(), conn->avail());
      conn->rpos = conn->rend;
      if (auto* sw = dynamic_cast<ServerWriter*>(&w)) sw->markHijacked();
      auto sp = session->shared_from_this();
      // takeStream and the release run on the loop while the handler waits, so serve returns only
      // after the splice owns both streams.
      runOnLoopAndWait<bool>(loop, [sp, t, host, conn, toClient = std::move(toClient)](std::function<void(bool)> done) mutable {
        auto [client, buffered] = sp->takeStream();
        Stream backend = std::move(conn->stream);
        t->release(host, std::move(conn), false);
        auto splice = std::make_shared<Splice>(std::move(client), std::move(backend));
        splice->start(std::move(toClient), std::move(buffered));
        done(true);
      });
      return;
    }

    removeHopByHop(resp->header);
    // UpstreamBody takes the connection and parser. A hook may read it with readBody or
    // bufferBody, since streamOnLoop_ stays false here.
    resp->stream = std::make_unique<UpstreamBody>(t, host, std::move(conn), std::move(parser), ctx);
    if (hooks.modifyResponse) {
      if (auto st = hooks.modifyResponse(*resp); !st) return onError(st.error());
    }
    // The fields are added, not set, so fields the handler already put on w.header() stay.
    for (auto& e : resp->header)
      for (const auto& v : e.values) w.header().add(e.name, v);
    w.writeHeader(resp->status);
    if (resp->replaced_) {
      if (!resp->replaced_->empty()) w.write(*resp->replaced_);
      w.flush();
      return;
    }
    if (!resp->pushedBack_.empty()) {
      if (!w.write(resp->pushedBack_)) return;
      w.flush();
    }
    if (!resp->stream) {
      w.flush();
      return;
    }
    std::unique_ptr<char[]> buf(new char[UpstreamConn::kBufSize]);
    for (;;) {
      auto n = resp->stream->read(buf.get(), UpstreamConn::kBufSize);
      if (!n) {
        // The backend failed mid-body: cut the client's answer short rather
        // than end it cleanly, so the client can tell it is incomplete.
        if (!ctx.done()) log::printf("httputil: ReverseProxy read error during body copy: {}", n.error().message());
        // abort closes the connection, so a cut body never looks complete to the client.
        w.abort();
        return;
      }
      if (*n == 0) break;
      if (!w.write(std::string_view(buf.get(), *n))) return;  // the client went away
      w.flush();
    }
    w.flush();
    return;
  }
}

}  // namespace

// ---- ReverseProxy ----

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
    // The queries are joined with "&" only when both are non-empty. Example: "x=1" and "y=2" give
    // "x=1&y=2", while "x=1" and "" give "x=1".
    if (target.rawQuery.empty() || out.url.rawQuery.empty()) out.url.rawQuery = target.rawQuery + out.url.rawQuery;
    else out.url.rawQuery = target.rawQuery + "&" + out.url.rawQuery;
  };
  return p;
}

namespace {

// True when this exchange can run on the loop: the writer is the server's,
// the caller is that connection's loop, and the request is still its own.
Session* asyncSession(ResponseWriter& w) {
  Session* s = w.session();
  if (!s) return nullptr;
  if (&s->loop() != EventLoops::current()) return nullptr;
  // The exchange runs on the loop only while the session is in its handler phase and its writer is
  // not in worker mode.
  if (s->phase() != Session::Phase::Handler || s->writer().workerMode()) return nullptr;
  return s;
}

}  // namespace

void ReverseProxy::serve(ResponseWriter& w, Request& r) const& {
  const std::shared_ptr<UpstreamTransport>& tr = transport ? transport : UpstreamTransport::shared();
  if (Session* s = asyncSession(w)) {
    auto ex = std::make_shared<AsyncExchange>(s->shared_from_this(), tr->impl(), Hooks{modifyResponse, errorHandler, state});
    ex->start(r, director);
    return;
  }
  // On some loop but not this session's async case: blocking would stall that loop, so the request
  // fails through the error handler.
  if (EventLoops::current()) {
    // A blocking exchange here would stall every connection of the loop.
    log::printf("http: ReverseProxy called on an event loop without the server's writer");
    Error e("http: ReverseProxy cannot block on an event loop");
    if (errorHandler) errorHandler(w, r, e);
    else defaultErrorHandler(w, r, e);
    return;
  }
  serveBlocking(director, Hooks{modifyResponse, errorHandler, state}, tr->impl(), w, r);
}

// The rvalue form moves the hooks into the exchange instead of copying them. When the async path
// does not apply, it falls back to the const form.
void ReverseProxy::serve(ResponseWriter& w, Request& r) && {
  const std::shared_ptr<UpstreamTransport>& tr = transport ? transport : UpstreamTransport::shared();
  if (Session* s = asyncSession(w)) {
    auto ex = std::make_shared<AsyncExchange>(s->shared_from_this(), tr->impl(),
                                              Hooks{std::move(modifyResponse), std::move(errorHandler), std::move(state)});
    ex->start(r, director);
    return;
  }
  static_cast<const ReverseProxy&>(*this).serve(w, r);
}

Handler ReverseProxy::handler() const {
  // The handler holds its own copy, so it stays valid after this proxy object is gone.
  ReverseProxy copy = *this;
  return [copy](ResponseWriter& w, Request& r) { copy.serve(w, r); };
}

}  // namespace vorna::http
