// The HTTP/1.1 server on Asio event loops: sessions (session.h) read request
// heads without a thread; handlers run on the loop (nonBlocking) or on the
// worker pool; responses are framed by ServerWriter.
#include "http/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/strings.h"
#include "http/net_internal.h"
#include "http/session.h"

namespace vorna::http {

using detail::ErrorCode;
using detail::EventLoop;
using detail::EventLoops;
using detail::Session;
using detail::ServerWriter;
using detail::Stream;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies up to this size, written before the handler returns, get a Content-Length.
constexpr size_t kAutoLengthLimit = 16 * 1024;
// Unread request body drained after the handler so the connection can be reused.
constexpr size_t kMaxPostHandlerDrain = 256 * 1024;
// Bodies with less than this left go through the buffer: a pipe costs more
// system calls than it saves.
constexpr int64_t kSpliceMinimum = 64 * 1024;
// Pipe size asked for a spliced body (the kernel may give less).
constexpr int kSplicePipeSize = 256 * 1024;
// Request bodies up to this size are read before a worker takes the request.
constexpr size_t kPrereadLimit = 64 * 1024;
// A worker hands its output to the loop once this much is buffered.
constexpr size_t kHandOffSize = 64 * 1024;
// Output buffers larger than this are given back between exchanges.
constexpr size_t kKeptOutput = 4096;
// Connections one loop accepts at a turn, at most.
constexpr int kAcceptBatch = 64;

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

void appendHeaderValue(std::string& out, std::string_view v) {
  // Runs of safe bytes are appended whole; a line break becomes a space.
  if (v.find('\r') == std::string_view::npos && v.find('\n') == std::string_view::npos) {
    out.append(v);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\r' && v[i] != '\n') continue;
    out.append(v.data() + start, i - start);
    out.push_back(' ');
    start = i + 1;
  }
  out.append(v.data() + start, v.size() - start);
}

void appendHex(std::string& out, size_t n) {
  char buf[20];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, p);
}

// Empties a request for the next exchange, keeping the capacity of its strings.
void clearRequest(Request& r) {
  r.method.clear();
  r.url = URL{};
  r.requestURI.clear();
  r.header.clear();
  r.host.clear();
  r.contentLength = 0;
  r.transferEncoding.clear();
  r.close = false;
  r.pattern.clear();
  r.setBody(nullptr);
}

void shrink(std::string& s) {
  if (s.capacity() > kKeptOutput) std::string().swap(s);
  else s.clear();
}

std::once_flag gProcessLimits;

}  // namespace

void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) log::printf("http: cannot raise the open-file limit: {}", errnoText(errno));
}

// ---------------------------------------------------------------------------
// Server::Impl

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  bool handlerOnLoop = false;
  int listenFd = -1;
  bool unixListener = false;
  std::string bound;
  int boundPort = 0;
  std::unique_ptr<asio::ssl::context> ssl;

  std::atomic<bool> closing{false};
  std::atomic<bool> serving{false};
  std::atomic<int64_t> live{0};  // sessions that shutdown waits for
  std::mutex mu;
  std::condition_variable cv;

  struct PerLoop {
    std::unique_ptr<asio::ip::tcp::acceptor> tcp;
    asio::ip::tcp tcpProtocol = asio::ip::tcp::v4();  // the listener's, for sockets handed to this loop
    std::unique_ptr<asio::local::stream_protocol::acceptor> local;
    std::unique_ptr<asio::steady_timer> backoff;
    std::chrono::milliseconds delay{0};
    Session* head = nullptr;
    uint64_t ticker = 0;
  };
  std::vector<PerLoop> loops;  // sized once by serve(), under mu
  // Connections each loop serves (sized with `loops`): a new connection goes
  // to the loop with the fewest, so that no loop's clients wait behind a
  // larger share than the others'.
  std::unique_ptr<std::atomic<int64_t>[]> load;
  bool started = false;         // loops set up and started (under mu)

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
  }

  void startLoop(EventLoop& l);
  void accept(EventLoop& l);
  // Serves an accepted connection on `l`, the loop its socket belongs to.
  void startSession(EventLoop& l, asio::ip::tcp::socket sock);
  // Serves an accepted connection here or on a loop with fewer.
  void handOff(EventLoop& l, asio::ip::tcp::socket sock);
  // The loop a connection accepted on `here` should go to.
  EventLoop& leastLoaded(EventLoop& here);
  void acceptFailed(EventLoop& l, const ErrorCode& ec);
  void stopLoop(EventLoop& l);
  void link(Session* s, int loop);
  void unlink(Session* s, int loop);
  template <class F>
  void forEachSession(int loop, F f) {
    for (Session* s = loops[loop].head; s;) {
      Session* next = s->next;
      f(s);
      s = next;
    }
  }
};

void Server::Impl::link(Session* s, int loop) {
  auto& pl = loops[loop];
  s->next = pl.head;
  s->prev = nullptr;
  if (pl.head) pl.head->prev = s;
  pl.head = s;
  load[loop].fetch_add(1, std::memory_order_relaxed);
  live.fetch_add(1);
  EventLoops::connectionOpened();
}

void Server::Impl::unlink(Session* s, int loop) {
  auto& pl = loops[loop];
  if (s->prev) s->prev->next = s->next;
  else if (pl.head == s) pl.head = s->next;
  else return;  // not linked
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  load[loop].fetch_sub(1, std::memory_order_relaxed);
  EventLoops::connectionClosed();
  if (live.fetch_sub(1) == 1) cv.notify_all();
}

void Server::Impl::startLoop(EventLoop& l) {
  auto& pl = loops[static_cast<size_t>(l.index())];
  if (closing.load()) return;
  int fd = ::dup(listenFd);
  if (fd < 0) {
    log::printf("http: cannot share the listener with loop {}: {}", l.index(), errnoText(errno));
    return;
  }
  ErrorCode ec;
  if (unixListener) {
    pl.local = std::make_unique<asio::local::stream_protocol::acceptor>(l.context());
    pl.local->assign(asio::local::stream_protocol(), fd, ec);
    // The batch after each accept must never block.
    if (!ec) pl.local->non_blocking(true, ec);
  } else {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    pl.tcpProtocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    pl.tcp = std::make_unique<asio::ip::tcp::acceptor>(l.context());
    pl.tcp->assign(pl.tcpProtocol, fd, ec);
    if (!ec) pl.tcp->non_blocking(true, ec);
  }
  if (ec) {
    ::close(fd);
    log::printf("http: listener on loop {}: {}", l.index(), ec.message());
    return;
  }
  auto self = shared_from_this();
  int idx = l.index();
  pl.ticker = l.addTicker([self, idx] {
    auto now = Clock::now();
    self->forEachSession(idx, [&](Session* s) { s->sweep(now); });
  });
  accept(l);
}

EventLoop& Server::Impl::leastLoaded(EventLoop& here) {
  // A few connections of difference are not worth a move.
  constexpr int64_t kSlack = 2;
  auto& all = EventLoops::get();
  size_t best = static_cast<size_t>(here.index());
  int64_t bestLoad = load[best].load(std::memory_order_relaxed);
  const int64_t hereLoad = bestLoad;
  for (size_t i = 0; i < loops.size(); ++i) {
    int64_t n = load[i].load(std::memory_order_relaxed);
    if (n < bestLoad) {
      best = i;
      bestLoad = n;
    }
  }
  if (hereLoad <= bestLoad + kSlack) return here;
  return all.at(best);
}

void Server::Impl::startSession(EventLoop& l, asio::ip::tcp::socket sock) {
  ErrorCode e2;
  sock.set_option(asio::ip::tcp::no_delay(true), e2);
  auto ep = sock.remote_endpoint(e2);
  std::string remote = e2 ? std::string() : net::formatAddr(ep.data());
  std::shared_ptr<Session> s;
  if (ssl) {
    auto tls = std::make_unique<detail::TlsStream>(std::move(sock), *ssl);
    s = std::make_shared<Session>(shared_from_this(), l, Stream(std::move(tls)), std::move(remote));
  } else {
    s = std::make_shared<Session>(shared_from_this(), l, Stream(std::move(sock)), std::move(remote));
  }
  link(s.get(), l.index());
  s->start();
}

void Server::Impl::handOff(EventLoop& l, asio::ip::tcp::socket sock) {
  // Every loop accepts from the one listener, and the least busy one
  // tends to win: the connection moves when another loop has fewer.
  EventLoop& dest = leastLoaded(l);
  if (&dest != &l) {
    ErrorCode e2;
    const asio::ip::tcp proto = loops[static_cast<size_t>(l.index())].tcpProtocol;
    int fd = sock.release(e2);
    if (!e2 && fd >= 0) {
      // Counted on its way, so that the rest of a batch of accepts sees it.
      const auto to = static_cast<size_t>(dest.index());
      load[to].fetch_add(1, std::memory_order_relaxed);
      dest.post([self = shared_from_this(), &dest, proto, fd, to] {
        self->load[to].fetch_sub(1, std::memory_order_relaxed);
        asio::ip::tcp::socket moved(dest.context());
        ErrorCode e3;
        moved.assign(proto, fd, e3);
        if (e3) {
          ::close(fd);
          return;
        }
        if (self->closing.load()) return;
        self->startSession(dest, std::move(moved));
      });
      return;
    }
  }
  startSession(l, std::move(sock));
}

void Server::Impl::accept(EventLoop& l) {
  auto& pl = loops[static_cast<size_t>(l.index())];
  auto self = shared_from_this();
  // Each completion of an asynchronous accept waits its turn behind every
  // handler the loop has queued; one connection per turn would leave a burst
  // of new clients in the listen queue for a second or more while the loop
  // serves the connections it has. A completion therefore also takes the
  // connections already waiting, a bounded batch, without waiting.
  if (pl.tcp) {
    pl.tcp->async_accept(l.context(), [self, &l](const ErrorCode& ec, asio::ip::tcp::socket sock) {
      if (ec) {
        self->acceptFailed(l, ec);
        return;
      }
      auto& p = self->loops[static_cast<size_t>(l.index())];
      p.delay = std::chrono::milliseconds(0);
      if (self->closing.load()) return;
      self->handOff(l, std::move(sock));
      for (int i = 1; i < kAcceptBatch && !self->closing.load(); ++i) {
        ErrorCode e;
        asio::ip::tcp::socket more = p.tcp->accept(l.context(), e);
        if (e) break;  // none waiting; other errors come back to the asynchronous accept
        self->handOff(l, std::move(more));
      }
      self->accept(l);
    });
  } else if (pl.local) {
    pl.local->async_accept(l.context(), [self, &l](const ErrorCode& ec, asio::local::stream_protocol::socket sock) {
      if (ec) {
        self->acceptFailed(l, ec);
        return;
      }
      if (self->closing.load()) return;
      auto start = [&](asio::local::stream_protocol::socket s) {
        auto session = std::make_shared<Session>(self, l, Stream(std::move(s)), std::string("@"));
        self->link(session.get(), l.index());
        session->start();
      };
      start(std::move(sock));
      auto& p = self->loops[static_cast<size_t>(l.index())];
      for (int i = 1; i < kAcceptBatch && !self->closing.load(); ++i) {
        ErrorCode e;
        asio::local::stream_protocol::socket more = p.local->accept(l.context(), e);
        if (e) break;
        start(std::move(more));
      }
      self->accept(l);
    });
  }
}

void Server::Impl::acceptFailed(EventLoop& l, const ErrorCode& ec) {
  if (closing.load() || ec == asio::error::operation_aborted) return;
  if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
    accept(l);
    return;
  }
  // Out of descriptors, say: wait a little, as the kernel keeps the connection queued.
  auto& pl = loops[static_cast<size_t>(l.index())];
  pl.delay = pl.delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(pl.delay * 2, std::chrono::milliseconds(1000));
  log::printf("http: Accept error: {}; retrying in {}ms", ec.message(), pl.delay.count());
  if (!pl.backoff) pl.backoff = std::make_unique<asio::steady_timer>(l.context());
  pl.backoff->expires_after(pl.delay);
  auto self = shared_from_this();
  pl.backoff->async_wait([self, &l](const ErrorCode& e) {
    if (!e && !self->closing.load()) self->accept(l);
  });
}

void Server::Impl::stopLoop(EventLoop& l) {
  auto& pl = loops[static_cast<size_t>(l.index())];
  ErrorCode ec;
  if (pl.tcp) pl.tcp->close(ec);
  if (pl.local) pl.local->close(ec);
  if (pl.backoff) pl.backoff->cancel();
  forEachSession(l.index(), [](Session* s) { s->closeIfIdle(); });
}

// ---------------------------------------------------------------------------
// The request body a handler reads.

namespace detail {

class ServerBody final : public RequestBody {
 public:
  explicit ServerBody(std::weak_ptr<Session> s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto s = s_.lock();
    if (!s || gen_.load() != s->generation_ || !open_.load()) return fail("http: invalid Read on closed Body");
    if (EventLoops::current() == &s->loop()) {
      // On the loop only what already arrived can be read.
      if (s->bodyDone_ || n == 0) return size_t{0};
      size_t got = 0;
      std::string err;
      if (!s->parseBodyInto(buf, n, got, err)) return fail(Error(err));
      if (got > 0 || s->bodyDone_) return got;
      return fail("http: request body read on the event loop; the handler must run on a worker");
    }
    return s->readBodyBlocking(buf, n);
  }
  void bind(uint64_t gen) {
    gen_.store(gen);
    open_.store(true);
  }
  void close() { open_.store(false); }

 private:
  std::weak_ptr<Session> s_;
  std::atomic<uint64_t> gen_{0};
  std::atomic<bool> open_{false};
};

// ---------------------------------------------------------------------------
// ServerWriter

void ServerWriter::reset(Request& r) {
  req_ = &r;
  header_.clear();
  late_.reset();
  status_ = 0;
  headSent_ = chunked_ = hijacked_ = failed_ = aborted_ = false;
  isHead_ = r.method == "HEAD";
  bodyAllowed_ = true;
  closeAfter_ = r.close;
  worker_ = false;
  declaredLen_ = -1;
  written_ = 0;
  shrink(pending_);
}

void ServerWriter::setWorkerMode(bool on) {
  if (on && !worker_ && !s_.out_.empty()) {
    // Already framed on the loop (an interim answer): keep the order.
    pending_.insert(0, s_.out_);
    s_.out_.clear();
  }
  worker_ = on;
}

bool ServerWriter::emit(std::string_view a, std::string_view b, std::string_view c) {
  if (failed_) return false;
  std::string& dst = worker_ ? pending_ : s_.out_;
  if (!headSent_ && worker_) {
    // pending_ holds body bytes until the head is committed; commit() moves them.
  }
  dst.append(a).append(b).append(c);
  if (worker_ && dst.size() >= kHandOffSize) return handOff();
  return true;
}

bool ServerWriter::handOff() {
  if (!worker_) return !failed_;
  if (!s_.handOff(pending_)) failed_ = true;
  return !failed_;
}

int64_t ServerWriter::sendFile(int fd, int64_t off, int64_t n) {
  // The loop sends from the file only for a worker's plain-socket answer of
  // known length; everything else keeps the write path and its framing.
  if (!worker_ || s_.tls_ || hijacked_ || n <= 0) return -1;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed_ || failed_ || isHead_ || declaredLen_ < 0 || written_ + n > declaredLen_) return -1;
  if (!headSent_ && !commit(false, {})) return 0;
  if (chunked_) return -1;
  int64_t sent = s_.sendFileBlocking(pending_, fd, off, n);
  if (sent < 0) {
    failed_ = true;
    return 0;
  }
  written_ += sent;
  return sent;
}

void ServerWriter::writeHeader(int code) {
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
    std::unique_lock<std::mutex> continueLock;
    if (code == 100) {
      continueLock = std::unique_lock(s_.continueMu_);
      if (s_.continueSent_) return;
      s_.continueSent_ = true;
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
    if (emit(out) && worker_) handOff();
    return;
  }
  status_ = code;
  {
    std::lock_guard lk(s_.continueMu_);
    s_.canWriteContinue_ = false;
  }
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

bool ServerWriter::write(std::string_view d) {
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

bool ServerWriter::sendBody(std::string_view d) {
  if (failed_) return false;
  if (isHead_ || d.empty()) return true;
  if (!chunked_) return emit(d);
  char hdr[20];
  auto [p, ec] = std::to_chars(hdr, hdr + 16, d.size(), 16);
  *p++ = '\r';
  *p++ = '\n';
  return emit(std::string_view(hdr, static_cast<size_t>(p - hdr)), d, "\r\n");
}

bool ServerWriter::commit(bool handlerDone, std::string_view tail) {
  headSent_ = true;
  Header& h = header_;
  std::string body = std::move(pending_);  // bytes written before the head
  pending_.clear();
  std::string_view sniffData = body.empty() ? tail : std::string_view(body);
  if (bodyAllowed_ && written_ > 0 && !h.has("Content-Type") && !h.has("Transfer-Encoding"))
    h.set("Content-Type", detectContentType(sniffData));
  if (equalFold(h.get("Connection"), "close")) closeAfter_ = true;
  if (s_.srv_->closing.load()) closeAfter_ = true;

  // Unread request body: a client still waiting for "100 Continue" will not
  // send it; the connection ends after the answer.
  if (!s_.bodyDone_ && s_.expectContinue_ && !s_.continueSent_) closeAfter_ = true;

  bool lengthKnown = declaredLen_ >= 0;
  char extraCL[24];
  size_t extraCLLen = 0;
  if (bodyAllowed_) {
    if (!lengthKnown && handlerDone && (!isHead_ || written_ > 0)) {
      auto [p, ec] = std::to_chars(extraCL, extraCL + sizeof extraCL, written_);
      extraCLLen = static_cast<size_t>(p - extraCL);
      lengthKnown = true;
    } else if (!lengthKnown && !isHead_) {
      if (req_->protoAtLeast(1, 1)) chunked_ = true;
      else closeAfter_ = true;
    }
  } else if (status_ == 204 || (status_ >= 100 && status_ < 200)) {
    h.del("Content-Length");
    h.del("Transfer-Encoding");
  }
  if (!req_->protoAtLeast(1, 1) && !lengthKnown && bodyAllowed_ && !isHead_) closeAfter_ = true;

  std::string& out = worker_ ? pending_ : s_.out_;
  out.reserve(out.size() + 256 + body.size() + tail.size());
  out += "HTTP/1.1 ";
  char code[8];
  auto [cp, cec] = std::to_chars(code, code + sizeof code, status_);
  out.append(code, cp);
  out.push_back(' ');
  std::string_view text = statusText(status_);
  if (text.empty()) {
    out += "status code ";
    out.append(code, cp);
  } else {
    out += text;
  }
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
  if (extraCLLen) {
    out += "Content-Length: ";
    out.append(extraCL, extraCLLen);
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_ && !haveConnection) {
    out += "Connection: close\r\n";
  } else if (!closeAfter_ && !req_->protoAtLeast(1, 1) && !haveConnection) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (isHead_ || !bodyAllowed_) return emit({});
  if (chunked_) {
    size_t n = body.size() + tail.size();
    if (n == 0) return emit({});
    appendHex(out, n);
    out += "\r\n";
    out += body;
    return emit(tail, "\r\n");
  }
  out += body;
  return emit(tail);
}

bool ServerWriter::flush() {
  if (hijacked_) return false;
  if (status_ == 0) writeHeader(200);
  if (!headSent_ && !commit(false, {})) return false;
  if (worker_) return handOff();
  return !failed_;
}

void ServerWriter::finish() {
  if (hijacked_) return;
  if (status_ == 0) writeHeader(200);
  if (!headSent_) {
    commit(true, {});
  } else if (chunked_ && !failed_) {
    emit("0\r\n\r\n");
  }
  if (declaredLen_ >= 0 && bodyAllowed_ && !isHead_ && written_ < declaredLen_) closeAfter_ = true;
  if (worker_) handOff();
}

void ServerWriter::abort() {
  if (hijacked_) return;
  // What was written goes out; then the connection ends without the rest,
  // so a body cut short never looks complete.
  if (worker_ && !failed_) handOff();
  failed_ = true;
  aborted_ = true;
  closeAfter_ = true;
}

Result<Hijacked> ServerWriter::hijack() {
  if (hijacked_) return fail("http: connection has been hijacked");
  if (worker_) {
    handOff();
    auto h = s_.hijackBlocking();
    if (h) hijacked_ = true;
    return h;
  }
  return fail("http: hijack on the event loop; the handler must run on a worker");
}

// ---------------------------------------------------------------------------
// A hijacked connection: the session's socket, driven from the caller's thread.

class HijackedConn final : public Conn {
 public:
  explicit HijackedConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~HijackedConn() override { s_->closeFromAnyThread(); }
  Result<size_t> read(char* buf, size_t n) override { return s_->rawRead(buf, n, deadline_); }
  Status write(std::string_view data) override { return s_->rawWrite(data); }
  void close() override { s_->closeFromAnyThread(); }
  void closeWrite() override { s_->shutdownSendFromAnyThread(); }
  void setReadDeadline(std::optional<TimePoint> d) override { deadline_ = d; }
  std::string remoteAddr() const override { return s_->remoteAddr(); }
  std::string localAddr() const override { return s_->localAddr(); }
  bool isTLS() const override { return s_->isTLS(); }

 private:
  std::shared_ptr<Session> s_;
  std::optional<TimePoint> deadline_;
};

// ---------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<Server::Impl> srv, EventLoop& loop, Stream stream, std::string remote)
    : srv_(std::move(srv)), loop_(loop), stream_(std::move(stream)), remote_(std::move(remote)) {
  tls_ = stream_.isTLS();
}

Session::~Session() {
  delete[] buf_;
}

std::string Session::localAddr() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(stream_.nativeHandle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return net::formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

void Session::start() {
  body_ = std::make_shared<ServerBody>(weak_from_this());
  if (!tls_) stream_.setNonBlocking();
  if (auto* tls = stream_.tls()) {
    phase_ = Phase::Handshake;
    setDeadline(srv_->opts.headTimeout);
    tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const ErrorCode& ec) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) {
        if (!self->srv_->closing.load())
          log::printf("http: TLS handshake error from {}: {}", self->remote_, ec.message());
        self->close();
        return;
      }
      self->waitForRequest();
    });
    return;
  }
  waitForRequest();
}

void Session::ensureBuffer() {
  if (buf_) return;
  buf_ = loop_.takeBuffer();
  cap_ = EventLoop::kSmallBuffer;
  bigBuf_ = false;
  rpos_ = rend_ = 0;
}

void Session::releaseBufferIfEmpty() {
  if (!buf_ || rpos_ != rend_ || reading_) return;
  if (bigBuf_) delete[] buf_;
  else loop_.giveBuffer(buf_);
  buf_ = nullptr;
  cap_ = rpos_ = rend_ = 0;
  bigBuf_ = false;
}

void Session::compact() {
  if (rpos_ == 0) return;
  if (rend_ > rpos_) std::memmove(buf_, buf_ + rpos_, rend_ - rpos_);
  rend_ -= rpos_;
  rpos_ = 0;
}

void Session::moveToHeapBuffer(size_t want) {
  char* b = new char[want];
  std::memcpy(b, buf_ + rpos_, rend_ - rpos_);
  rend_ -= rpos_;
  rpos_ = 0;
  if (bigBuf_) delete[] buf_;
  else loop_.giveBuffer(buf_);
  buf_ = b;
  cap_ = want;
  bigBuf_ = true;
}

bool Session::growForHead() {
  if (bigBuf_) return false;
  size_t want = srv_->opts.maxHeaderBytes + 4096;
  if (want <= cap_) return false;
  moveToHeapBuffer(want);
  return true;
}

void Session::waitForRequest(bool readFirst) {
  phase_ = Phase::WaitHead;
  if (srv_->closing.load() && rend_ == rpos_) {
    close();
    return;
  }
  if (rend_ > rpos_) {
    parseHead();
    return;
  }
  setDeadline(firstRequest_ ? srv_->opts.headTimeout : srv_->opts.idleTimeout);
  if (readFirst && !tls_) {
    // A busy client sends its next request as soon as it has the answer, so
    // by the loop's next turn it is usually there: one read then, instead of
    // arming a readiness wait (a system call) and reading after it fires.
    // The loop's other work runs first; when nothing came, the wait is armed
    // as below.
    loop_.post([self = shared_from_this()] {
      if (self->phase_ == Phase::WaitHead && !self->waiting_ && !self->reading_) self->onReadable({});
    });
    return;
  }
  releaseBufferIfEmpty();
  if (tls_) {
    startRead();
    return;
  }
  // A plain connection waits without a buffer: an idle keep-alive connection
  // costs the session object alone.
  waiting_ = true;
  stream_.asyncWaitReadable([self = shared_from_this()](const ErrorCode& ec) { self->onReadable(ec); });
}

void Session::onReadable(const ErrorCode& ec) {
  waiting_ = false;
  if (phase_ == Phase::Closed) return;
  if (ec) {
    close();
    return;
  }
  if (phase_ != Phase::WaitHead) return;
  ensureBuffer();
  // The buffer may still hold the previous request's body, read to its very
  // end: a read into no room would look like the client closing.
  compact();
  ErrorCode rec;
  size_t n = stream_.readNow(buf_ + rend_, cap_ - rend_, rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    waitForRequest();
    return;
  }
  if (rec || n == 0) {
    close();  // closed, reset: nothing to answer
    return;
  }
  rend_ += n;
  parseHead();
}

void Session::startRead() {
  if (reading_ || phase_ == Phase::Closed) return;
  ensureBuffer();
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  if (rend_ == cap_) compact();
  if (rend_ == cap_) {
    // Only a head can fill the buffer (bodies are consumed as they come).
    if (phase_ == Phase::Head || phase_ == Phase::WaitHead) replySimpleError(431, "");
    else close();
    return;
  }
  if (phase_ == Phase::Handler || phase_ == Phase::Finishing) setDeadline(srv_->opts.stallTimeout);
  reading_ = true;
  stream_.asyncReadSome(asio::buffer(buf_ + rend_, cap_ - rend_),
                        [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->onRead(ec, n); });
}

void Session::onRead(const ErrorCode& ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::Upgraded) {
    // A hijacked connection: hand the bytes to the reader.
    std::lock_guard lk(wmu_);
    rend_ += n;
    if (ec) {
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) readEOF_ = true;
      else readFailed_ = true;
    }
    wReadDone_ = true;
    wcv_.notify_all();
    return;
  }
  if (phase_ == Phase::Closed) {
    notifyWorker();
    return;
  }
  rend_ += n;
  if (ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) readEOF_ = true;
    else readFailed_ = true;
  }
  switch (phase_) {
    case Phase::WaitHead:
    case Phase::Head:
      if (n == 0 || (ec && rend_ == rpos_)) {
        close();
        return;
      }
      parseHead();
      return;
    case Phase::Handler:
    case Phase::Finishing: {
      if (!writing_) clearDeadline();
      bool workerWaits;
      {
        std::lock_guard lk(wmu_);
        workerWaits = wReadPending_;
      }
      if (workerWaits) notifyWorker();
      else if (prereading_) continuePreread();
      else if (listenerWantsBody_) deliverBody();
      else if (phase_ == Phase::Finishing) drainBody();
      return;
    }
    default:
      return;
  }
}

void Session::notifyWorker() {
  std::lock_guard lk(wmu_);
  wReadDone_ = true;
  wcv_.notify_all();
}

void Session::parseHead() {
  if (phase_ == Phase::WaitHead) {
    phase_ = Phase::Head;
    setDeadline(srv_->opts.headTimeout);
  }
  if (!parser_) {
    clearRequest(req_);
    parser_.emplace();
    parser_->request = &req_;
    parser_->header = &req_.header;
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.maxHeaderBytes));
    parser_->body_limit(boost::none);
  }
  detail::BeastError ec;
  size_t used = parser_->put(asio::const_buffer(buf_ + rpos_, rend_ - rpos_), ec);
  rpos_ += used;
  if (!ec && parser_->is_header_done()) {
    onHead();
    return;
  }
  if (ec == bhttp::error::header_limit) {
    replySimpleError(431, "");
    return;
  }
  if (ec && ec != bhttp::error::need_more) {
    replySimpleError(400, "");
    return;
  }
  if (readEOF_ || readFailed_) {
    close();
    return;
  }
  // More of the head is on its way.
  if (rpos_ == 0 && rend_ == cap_ && !growForHead()) {
    replySimpleError(431, "");
    return;
  }
  startRead();
}

void Session::onHead() {
  RequestParser& p = *parser_;
  Request& req = req_;
  std::string reason;
  if (int status = detail::finishRequestHead(p, req, reason)) {
    replySimpleError(status, reason);
    return;
  }
  req.remoteAddr = remote_;
  req.tls = tls_;
  p.eager(true);
  bodyDone_ = p.is_done();
  bodyError_ = false;
  continueSent_ = false;
  const std::string& expect = req.header.get("Expect");
  expectContinue_ = false;
  if (!expect.empty()) {
    if (equalFold(expect, "100-continue") && req.protoAtLeast(1, 1)) {
      expectContinue_ = !bodyDone_;
    } else if (!equalFold(expect, "100-continue")) {
      replySimpleError(417, "");
      return;
    }
  }
  canWriteContinue_ = expectContinue_;
  firstRequest_ = false;
  dispatch();
}

void Session::dispatch() {
  phase_ = Phase::Handler;
  clearDeadline();
  ++generation_;
  active_ = &req_;
  reqCopy_.reset();
  async_ = false;
  peerClosed_ = false;
  drained_ = 0;
  req_.ctx = Context::background();
  if (!bodyDone_) {
    body_->bind(generation_);
    req_.setBody(body_);
  }
  w_.reset(req_);
  {
    std::lock_guard lk(wmu_);
    wFailed_ = false;
    wDone_ = false;
  }
  if (srv_->handlerOnLoop) {
    runInline();
  } else {
    Server::Impl* impl = srv_.get();
    moveToWorker(req_, [impl](ResponseWriter& w, Request& r) { impl->opts.handler(w, r); });
  }
}

// Runs a handler; false when it threw (logged as Go logs a panic).
bool Session::callHandler(const Handler& h, Request& r) {
  try {
    h(w_, r);
    return true;
  } catch (const std::exception& e) {
    log::printf("http: panic serving {}: {}", remote_, e.what());
  } catch (...) {
    log::printf("http: panic serving {}: unknown exception", remote_);
  }
  return false;
}

void Session::runInline() {
  inHandler_ = true;
  bool aborted = !callHandler(srv_->opts.handler, req_);
  inHandler_ = false;
  if (async_ && !aborted) return;  // a worker or the reverse proxy carries on
  finishExchange(aborted);
}

void Session::moveToWorker(Request& r, Handler h) {
  async_ = true;
  if (&r != active_) {
    reqCopy_ = r;
    active_ = &*reqCopy_;
  }
  w_.setWorkerMode(true);
  // The start of the body (all of a small one) is read on the loop first, so
  // that a client announcing a body and sending nothing holds no worker
  // while the stall time-out runs.
  if (!bodyDone_ && !expectContinue_ && rend_ - rpos_ < prereadWanted()) {
    size_t need = prereadWanted() + 1024;
    if (cap_ - rpos_ < need) moveToHeapBuffer(need);
    prereadHandler_ = std::move(h);
    prereading_ = true;
    startRead();
    return;
  }
  submitToWorker(std::move(h));
}

// Body bytes to have before a worker takes the request: all of a small body,
// the first 64 KiB of a large one, the first bytes of a chunked one.
size_t Session::prereadWanted() const {
  int64_t cl = req_.contentLength;
  if (cl < 0) return 1;
  return static_cast<size_t>(std::min<int64_t>(cl, static_cast<int64_t>(kPrereadLimit)));
}

void Session::submitToWorker(Handler h) {
  if (bodyDone_) armWatch();
  detail::WorkerPool::get().submit(
      [self = shared_from_this(), h = std::move(h)]() mutable { self->runOnWorkerThread(std::move(h)); });
}

void Session::continuePreread() {
  if (phase_ == Phase::Closed) {
    prereading_ = false;
    prereadHandler_ = nullptr;
    return;
  }
  if (rend_ - rpos_ < prereadWanted()) {
    if (readEOF_ || readFailed_) {
      // The client went away before its body came: nobody to answer.
      close();
      return;
    }
    startRead();
    return;
  }
  prereading_ = false;
  submitToWorker(std::move(prereadHandler_));
  prereadHandler_ = nullptr;
}

void Session::runOnWorkerThread(Handler h) {
  bool aborted = !callHandler(h, *active_);
  h = nullptr;
  if (!aborted && !w_.hijacked()) w_.finish();
  loop_.post([self = shared_from_this(), aborted] { self->afterWorker(aborted); });
}

void Session::afterWorker(bool aborted) {
  {
    std::lock_guard lk(wmu_);
    if (wInFlight_) {
      // The last hand-off is still being written; its completion comes back here.
      wDone_ = true;
      finishAborted_ = aborted;
      return;
    }
  }
  w_.setWorkerMode(false);
  shrink(wOut_);
  if (w_.hijacked()) {
    endOfExchange();
    return;
  }
  if (aborted || w_.aborted()) {
    endOfExchange();
    close();
    return;
  }
  completeExchange();
}

void Session::endOfExchange() {
  if (splice_) {
    // Abandoned half-way: its wakes find it gone.
    splice_.reset();
    bodyLost_ = true;
  }
  body_->close();
  req_.ctx.cancel();
  if (reqCopy_) reqCopy_->ctx.cancel();
  listener_.reset();
  listenerWantsBody_ = false;
}

void Session::finishExchange(bool aborted) {
  if (w_.hijacked()) {
    endOfExchange();
    return;
  }
  if (aborted) {
    endOfExchange();
    close();
    return;
  }
  if (!w_.aborted()) w_.finish();
  completeExchange();
}

// The answer is framed (in out_ or already written by the worker): send it,
// then read the next request.
void Session::completeExchange() {
  endOfExchange();
  phase_ = Phase::Finishing;
  if (w_.failed() || w_.closeAfter() || srv_->closing.load()) closeAfterWrite_ = true;
  writeOut(&Session::afterResponse);
}

void Session::afterResponse() {
  if (closeAfterWrite_ || bodyLost_ || phase_ == Phase::Closed) {
    close();
    return;
  }
  if (!bodyDone_) {
    if (expectContinue_ && !continueSent_) {
      close();
      return;
    }
    canWriteContinue_ = false;
    drainBody();
    return;
  }
  nextRequest();
}

void Session::nextRequest() {
  parser_.reset();
  reqCopy_.reset();
  shrink(out_);
  if (req_.header.size() > 32) req_.header = Header();
  waitForRequest(true);
}

// Reads what is left of a small body so that the connection can be reused.
void Session::drainBody() {
  for (;;) {
    char sink[4096];
    size_t got = 0;
    std::string err;
    if (!parseBodyInto(sink, sizeof sink, got, err) || drained_ + got > kMaxPostHandlerDrain) {
      close();
      return;
    }
    drained_ += got;
    if (bodyDone_) {
      nextRequest();
      return;
    }
    if (got == 0) break;
  }
  if (readEOF_ || readFailed_) {
    close();
    return;
  }
  startRead();
}

// Feeds buffered bytes to the body parser, copying body bytes into dst.
bool Session::parseBodyInto(char* dst, size_t n, size_t& got, std::string& err) {
  got = 0;
  if (bodyDone_) return true;
  RequestParser& p = *parser_;
  p.copyInto(dst, n);
  while (rend_ > rpos_) {
    detail::BeastError ec;
    size_t used = p.put(asio::const_buffer(buf_ + rpos_, rend_ - rpos_), ec);
    rpos_ += used;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) {
      err = "http: malformed request body: " + ec.message();
      bodyError_ = true;
      return false;
    }
    if (p.is_done()) {
      bodyDone_ = true;
      break;
    }
    if (p.got == n || used == 0) break;
  }
  got = p.got;
  if (!bodyDone_ && got == 0 && (readEOF_ || readFailed_) && rend_ == rpos_) {
    err = readEOF_ ? "unexpected EOF" : "read error";
    bodyError_ = true;
    return false;
  }
  return true;
}

void Session::writeOut(void (Session::*then)()) {
  if (out_.empty() || phase_ == Phase::Closed) {
    (this->*then)();
    return;
  }
  writing_ = true;
  setDeadline(srv_->opts.stallTimeout);
  stream_.asyncWrite(asio::buffer(out_), [self = shared_from_this(), then](const ErrorCode& ec, size_t) {
    self->writing_ = false;
    self->out_.clear();
    if (ec) {
      self->closeAfterWrite_ = true;
      if (self->listener_) {
        auto l = self->listener_;
        l->onClientWritten(false);
        return;
      }
      self->close();
      return;
    }
    self->clearDeadline();
    ((*self).*then)();
  });
}

void Session::replySimpleError(int code, std::string_view text) {
  out_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}{}",
                     code, statusText(code), code, statusText(code), text.empty() ? "" : ": ");
  out_ += text;
  phase_ = Phase::Finishing;
  closeAfterWrite_ = true;
  writeOut(&Session::afterResponse);
}

void Session::armWatch() {
  if (watchGen_ == generation_ || phase_ != Phase::Handler) return;
  watchGen_ = generation_.load();
  stream_.asyncWaitReadable([self = shared_from_this(), gen = generation_.load()](const ErrorCode& ec) {
    if (self->watchGen_ == gen) self->watchGen_ = 0;
    if (ec || gen != self->generation_ || self->phase_ != Phase::Handler) return;
    pollfd p{self->stream_.nativeHandle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;  // a pipelined request: stop watching
    self->peerClosed_ = true;
    self->req_.ctx.cancel();
    if (self->reqCopy_) self->reqCopy_->ctx.cancel();
    if (self->listener_) {
      auto l = self->listener_;
      l->onClientClosed();
    }
  });
}

void Session::sweep(Clock::time_point now) {
  if (watchWanted_ != 0 && watchWanted_ == generation_.load() && phase_ == Phase::Handler) armWatch();
  watchWanted_ = 0;
  if (now < deadline_ || phase_ == Phase::Closed || phase_ == Phase::Upgraded) return;
  // A head, a body or an answer that made no progress in time.
  clearDeadline();
  req_.ctx.cancel();
  if (reqCopy_) reqCopy_->ctx.cancel();
  close();
}

bool Session::closeIfIdle() {
  if (phase_ == Phase::WaitHead || phase_ == Phase::Handshake) {
    close();
    return true;
  }
  return false;
}

void Session::cancelAndClose() {
  if (phase_ == Phase::Upgraded) return;
  req_.ctx.cancel();
  if (reqCopy_) reqCopy_->ctx.cancel();
  close();
}

void Session::close() {
  if (phase_ == Phase::Closed) return;
  bool workerHolds = phase_ == Phase::Handler && w_.workerMode() && !prereading_;
  phase_ = Phase::Closed;
  prereading_ = false;
  prereadHandler_ = nullptr;
  stream_.close();
  srv_->unlink(this, loop_.index());
  req_.ctx.cancel();
  if (reqCopy_) reqCopy_->ctx.cancel();
  {
    std::lock_guard lk(wmu_);
    wFailed_ = true;
    wReadDone_ = true;
    wcv_.notify_all();
  }
  if (listener_) {
    auto l = listener_;
    listener_.reset();
    l->onClientClosed();
  }
  // A worker may still parse the buffer; it goes with the session then.
  if (!workerHolds && !reading_) releaseBufferIfEmpty();
}

void Session::becomeUpgraded() {
  phase_ = Phase::Upgraded;
  clearDeadline();
  srv_->unlink(this, loop_.index());
}

// ---- the reverse proxy's side ----

Request& Session::beginAsync(Request& r, std::shared_ptr<ExchangeListener> listener) {
  async_ = true;
  if (&r != active_) {
    reqCopy_ = r;
    active_ = &*reqCopy_;
  }
  listener_ = std::move(listener);
  return *active_;
}

void Session::readBodyAsync() {
  listenerWantsBody_ = true;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    canWriteContinue_ = false;
    out_.insert(0, "HTTP/1.1 100 Continue\r\n\r\n");
    writeOut(&Session::deliverBody);
    return;
  }
  deliverBody();
}

void Session::deliverBody() {
  if (!listenerWantsBody_ || !listener_) return;
  RequestParser& p = *parser_;
  p.collectViews();
  bool failed = false;
  while (!bodyDone_ && rend_ > rpos_ && p.viewCount < RequestParser::kMaxViews) {
    detail::BeastError ec;
    size_t used = p.put(asio::const_buffer(buf_ + rpos_, rend_ - rpos_), ec);
    rpos_ += used;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) {
      failed = true;
      break;
    }
    if (p.is_done()) bodyDone_ = true;
    if (used == 0) break;
  }
  if (!failed && !bodyDone_ && p.viewCount == 0) {
    if (readEOF_ || readFailed_) {
      failed = true;
    } else {
      startRead();
      return;
    }
  }
  listenerWantsBody_ = false;
  if (failed) bodyError_ = true;
  if (bodyDone_) armWatch();
  auto l = listener_;
  l->onRequestBody(std::span<const std::string_view>(p.views.data(), p.viewCount), bodyDone_, failed);
}

struct Session::BodySplice {
  int rd = -1, wr = -1;
  int64_t total = 0, remaining = 0;
  int64_t inPipe = 0, cap = 0;
  Stream* backend = nullptr;
  bool toClient = false;  // an answer's body (else a request's)
  std::shared_ptr<void> keep;
  std::function<void(SpliceEnd)> done;
  ~BodySplice() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
};

namespace {

bool setNonBlockingFd(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ((fl & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0);
}

}  // namespace

bool Session::spliceRequestBody(Stream& backend, int64_t expected, std::shared_ptr<void> keep,
                                std::function<void(SpliceEnd)> done) {
  if (bodyDone_ || bodyError_ || !parser_) return false;
  // Buffered bytes, a pending read or watch, or a 100 Continue still owed go
  // the usual way first.
  if (rend_ > rpos_ || reading_ || waiting_ || watchGen_ != 0 || readEOF_ || readFailed_) return false;
  if (expectContinue_ && !continueSent_) return false;
  auto left = parser_->content_length_remaining();
  if (!left || int64_t(*left) != expected) return false;
  if (!startSplice(backend, false, expected, std::move(keep), std::move(done))) return false;
  canWriteContinue_ = false;
  pumpBody();
  return true;
}

bool Session::spliceAnswerBody(Stream& backend, int64_t n, std::shared_ptr<void> keep,
                               std::function<void(SpliceEnd)> done) {
  if (writing_ || !out_.empty() || !w_.takesRawBody(n)) return false;
  if (!startSplice(backend, true, n, std::move(keep), std::move(done))) return false;
  pumpBody();
  return true;
}

bool Session::startSplice(Stream& backend, bool toClient, int64_t n, std::shared_ptr<void> keep,
                          std::function<void(SpliceEnd)> done) {
  if (splice_ || phase_ != Phase::Handler || n < kSpliceMinimum) return false;
  if (tls_ || stream_.isTLS() || stream_.isUnix() || backend.isTLS() || backend.isUnix()) return false;
  if (!setNonBlockingFd(stream_.nativeHandle()) || !setNonBlockingFd(backend.nativeHandle())) return false;
  auto sp = std::make_shared<BodySplice>();
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  sp->rd = p[0];
  sp->wr = p[1];
  ::fcntl(sp->wr, F_SETPIPE_SZ, kSplicePipeSize);  // a smaller pipe still works
  int cap = ::fcntl(sp->wr, F_GETPIPE_SZ);
  sp->cap = cap > 0 ? cap : 64 * 1024;
  sp->total = sp->remaining = n;
  sp->backend = &backend;
  sp->toClient = toClient;
  sp->keep = std::move(keep);
  sp->done = std::move(done);
  splice_ = std::move(sp);
  return true;
}

void Session::pumpBody() {
  auto sp = splice_;
  Stream& src = sp->toClient ? *sp->backend : stream_;
  Stream& dst = sp->toClient ? stream_ : *sp->backend;
  const int from = src.nativeHandle(), to = dst.nativeHandle();
  for (;;) {
    bool moved = false;
    if (sp->remaining > 0 && sp->inPipe < sp->cap) {
      size_t want = size_t(std::min(sp->remaining, sp->cap - sp->inPipe));
      ssize_t k = ::splice(from, nullptr, sp->wr, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (k > 0) {
        sp->remaining -= k;
        sp->inPipe += k;
        moved = true;
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // The end of the stream before the body's end, or a failed read.
        if (!sp->toClient) (k == 0 ? readEOF_ : readFailed_) = true;
        return endSplice(SpliceEnd::kSourceFailed);
      }
    }
    if (sp->inPipe > 0) {
      unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (sp->remaining > 0 ? SPLICE_F_MORE : 0);
      ssize_t k = ::splice(sp->rd, nullptr, to, nullptr, size_t(sp->inPipe), flags);
      if (k > 0) {
        sp->inPipe -= k;
        moved = true;
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return endSplice(SpliceEnd::kSinkFailed);
      }
    }
    if (sp->remaining == 0 && sp->inPipe == 0) return endSplice(SpliceEnd::kDone);
    if (moved) continue;
    break;
  }
  // Nothing moved: the pipe waits for its sink, or it is empty and waits for
  // its source. Waits on the client have the stall time-out of any body read
  // or answer write; waits on the backend have none, as before.
  bool sinkWait = sp->inPipe > 0;
  auto wake = [self = shared_from_this(), sp, sinkWait](const ErrorCode& ec) {
    if (self->splice_ != sp) return;  // the exchange ended meanwhile
    if (!self->writing_) self->clearDeadline();
    if (ec || self->phase_ == Phase::Closed)
      return self->endSplice(sinkWait ? SpliceEnd::kSinkFailed : SpliceEnd::kSourceFailed);
    self->pumpBody();
  };
  bool waitOnClient = sinkWait == sp->toClient;
  if (waitOnClient) setDeadline(srv_->opts.stallTimeout);
  if (sinkWait) dst.asyncWaitWritable(std::move(wake));
  else src.asyncWaitReadable(std::move(wake));
}

void Session::endSplice(SpliceEnd e) {
  auto sp = std::move(splice_);
  splice_.reset();
  if (!sp->toClient) {
    if (e == SpliceEnd::kDone) {
      bodyDone_ = true;
      armWatch();
    } else {
      bodyLost_ = true;
      bodyError_ = true;
    }
  } else if (e == SpliceEnd::kDone) {
    w_.countRawBody(sp->total);
  }
  auto done = std::move(sp->done);
  sp.reset();  // the pipe goes now
  done(e);
}

void Session::flushAsync() { writeOut(&Session::flushed); }

void Session::flushed() {
  if (listener_) {
    auto l = listener_;
    l->onClientWritten(phase_ != Phase::Closed);
  }
}

// Most proxied exchanges end within a millisecond: watching each one from its
// start would cost a system call per request. An exchange still running at
// the loop's next tick (at most a second) is watched from then on; before
// that, a client that left is noticed when its answer is written.
void Session::watchClose() { watchWanted_ = generation_.load(); }

void Session::endAsync(bool ok) {
  listener_.reset();
  listenerWantsBody_ = false;
  if (phase_ == Phase::Closed || phase_ == Phase::Upgraded) return;
  if (!ok) w_.abort();
  if (inHandler_) {
    // Ended before the handler returned: runInline finishes it.
    async_ = false;
    return;
  }
  finishExchange(false);
}

std::pair<Stream, std::string> Session::takeStream() {
  std::string buffered;
  if (buf_ && rend_ > rpos_) buffered.assign(buf_ + rpos_, rend_ - rpos_);
  rpos_ = rend_ = 0;
  if (watchGen_) stream_.cancel();
  w_.markHijacked();
  endOfExchange();
  becomeUpgraded();
  Stream s = std::move(stream_);
  return {std::move(s), std::move(buffered)};
}

// ---- worker threads ----

bool Session::handOff(std::string& data) {
  if (data.empty()) {
    std::lock_guard lk(wmu_);
    return !wFailed_;
  }
  std::unique_lock lk(wmu_);
  wcv_.wait(lk, [&] { return !wInFlight_ || wFailed_; });
  if (wFailed_) return false;
  wOut_.swap(data);
  data.clear();
  wInFlight_ = true;
  lk.unlock();
  loop_.post([self = shared_from_this()] { self->writeWorkerOutput(); });
  return true;
}

int64_t Session::sendFileBlocking(std::string& head, int fd, int64_t off, int64_t n) {
  std::unique_lock lk(wmu_);
  wcv_.wait(lk, [&] { return !wInFlight_ || wFailed_; });
  if (wFailed_) return -1;
  wOut_.swap(head);
  head.clear();
  wFile_ = FileOut{true, fd, off, n, 0, 0};
  wInFlight_ = true;
  lk.unlock();
  loop_.post([self = shared_from_this()] { self->writeWorkerOutput(); });
  lk.lock();
  wcv_.wait(lk, [&] { return !wInFlight_; });
  wFile_.active = false;
  return wFailed_ ? -1 : wFile_.sent;
}

void Session::workerWritten(bool ok) {
  bool finish = false;
  bool aborted = false;
  {
    std::lock_guard lk(wmu_);
    wInFlight_ = false;
    wOut_.clear();
    if (!ok) wFailed_ = true;
    finish = wDone_;
    aborted = finishAborted_;
    wcv_.notify_all();
  }
  if (reading_) setDeadline(srv_->opts.stallTimeout);
  else clearDeadline();
  if (finish) afterWorker(aborted);
}

void Session::writeWorkerOutput() {
  if (phase_ == Phase::Closed) {
    workerWritten(false);
    return;
  }
  setDeadline(srv_->opts.stallTimeout);
  // wFile_ is read under wmu_ by the worker only after the loop is done with it.
  if (wFile_.active) {
    sendWorkerFile();
    return;
  }
  stream_.asyncWrite(asio::buffer(wOut_),
                     [self = shared_from_this()](const ErrorCode& ec, size_t) { self->workerWritten(!ec); });
}

void Session::sendWorkerFile() {
  int sock = stream_.nativeHandle();
  FileOut& f = wFile_;
  for (;;) {
    if (phase_ == Phase::Closed) return workerWritten(false);
    ssize_t k;
    if (f.headSent < wOut_.size()) {
      // The head rides with the first file bytes where the kernel can merge them.
      k = ::send(sock, wOut_.data() + f.headSent, wOut_.size() - f.headSent, MSG_MORE | MSG_NOSIGNAL);
      if (k > 0) {
        f.headSent += size_t(k);
        continue;
      }
    } else {
      if (f.sent >= f.len) return workerWritten(true);
      off_t at = f.off + f.sent;
      k = ::sendfile(sock, f.fd, &at, size_t(f.len - f.sent));
      if (k > 0) {
        f.sent += k;
        setDeadline(srv_->opts.stallTimeout);
        continue;
      }
      // The file ended early, or cannot be sent this way: the worker's
      // write path takes over from here and tells which.
      if (k == 0 || errno == EINVAL || errno == ENOSYS || errno == EOVERFLOW) return workerWritten(true);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      stream_.asyncWaitWritable([self = shared_from_this()](const ErrorCode& ec) {
        if (ec) return self->workerWritten(false);
        self->sendWorkerFile();
      });
      return;
    }
    return workerWritten(false);
  }
}

Result<size_t> Session::readBodyBlocking(char* dst, size_t n) {
  if (bodyDone_ || n == 0) return size_t{0};
  if (bodyError_) return fail("http: body read after error");
  if (expectContinue_ && !continueSent_) {
    std::lock_guard lk(continueMu_);
    if (!continueSent_ && canWriteContinue_) {
      continueSent_ = true;
      std::string c = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!handOff(c)) {
        bodyError_ = true;
        return fail("http: write 100 Continue failed");
      }
    }
  }
  for (;;) {
    size_t got = 0;
    std::string err;
    {
      std::unique_lock lk(wmu_);
      if (wFailed_) {
        bodyError_ = true;
        return fail("http: connection closed");
      }
    }
    if (!parseBodyInto(dst, n, got, err)) return fail(Error(err));
    if (bodyDone_) loop_.post([self = shared_from_this()] { self->armWatch(); });
    if (got > 0 || bodyDone_) return got;
    {
      std::lock_guard lk(wmu_);
      wReadPending_ = true;
      wReadDone_ = false;
    }
    loop_.post([self = shared_from_this()] { self->workerRead(); });
    std::unique_lock lk(wmu_);
    wcv_.wait(lk, [&] { return wReadDone_; });
    wReadPending_ = false;
  }
}

void Session::workerRead() {
  if (phase_ == Phase::Closed || readEOF_ || readFailed_) {
    notifyWorker();
    return;
  }
  growForBody();
  startRead();
  if (!reading_) notifyWorker();
}

void Session::growForBody() {
  // Every refill of a worker's body read is a round trip between two
  // threads; pieces of a few KiB would cap uploads far below the disk's rate.
  constexpr size_t kBodyReadBuffer = 256 << 10;
  ensureBuffer();
  if (cap_ >= kBodyReadBuffer) return;
  moveToHeapBuffer(kBodyReadBuffer);
}

Result<Hijacked> Session::hijackBlocking() {
  auto self = shared_from_this();
  return detail::runOnLoopAndWait<Result<Hijacked>>(loop_, [self](std::function<void(Result<Hijacked>)> done) {
    if (self->phase_ == Phase::Closed) {
      done(fail("http: connection has been closed"));
      return;
    }
    if (self->watchGen_) self->stream_.cancel();
    Hijacked h;
    if (self->buf_ && self->rend_ > self->rpos_) h.buffered.assign(self->buf_ + self->rpos_, self->rend_ - self->rpos_);
    self->rpos_ = self->rend_ = 0;
    // The handler still runs: its context ends when it returns.
    self->becomeUpgraded();
    {
      std::lock_guard lk(self->wmu_);
      self->wReadDone_ = false;
    }
    h.conn = std::make_unique<HijackedConn>(self);
    done(std::move(h));
  });
}

Result<size_t> Session::rawRead(char* buf, size_t n, std::optional<Clock::time_point> deadline) {
  if (n == 0) return size_t{0};
  std::unique_lock lk(wmu_);
  for (;;) {
    if (rend_ > rpos_) {
      size_t k = std::min(n, rend_ - rpos_);
      std::memcpy(buf, buf_ + rpos_, k);
      rpos_ += k;
      return k;
    }
    if (readEOF_) return size_t{0};
    if (readFailed_ || wFailed_) return fail(Error("use of closed network connection", "closed", EBADF));
    if (!wReadPending_) {
      wReadPending_ = true;
      wReadDone_ = false;
      lk.unlock();
      loop_.post([self = shared_from_this()] {
        if (self->phase_ != Phase::Upgraded) {
          self->notifyWorker();
          return;
        }
        std::lock_guard lk2(self->wmu_);
        if (!self->buf_) {
          self->buf_ = new char[EventLoop::kSmallBuffer];
          self->cap_ = EventLoop::kSmallBuffer;
          self->bigBuf_ = true;
        }
        self->rpos_ = self->rend_ = 0;
        self->reading_ = true;
        self->stream_.asyncReadSome(asio::buffer(self->buf_, self->cap_),
                                    [self](const ErrorCode& ec, size_t k) { self->onRead(ec, k); });
      });
      lk.lock();
    }
    if (deadline) {
      if (!wcv_.wait_until(lk, *deadline, [&] { return wReadDone_; }))
        return fail(Error("read: i/o timeout", kIOTimeoutKind, EAGAIN));
    } else {
      wcv_.wait(lk, [&] { return wReadDone_; });
    }
    wReadPending_ = false;
  }
}

Status Session::rawWrite(std::string_view data) {
  std::string copy(data);
  if (!handOff(copy)) return fail(Error("write: broken pipe", "closed", EPIPE));
  std::unique_lock lk(wmu_);
  wcv_.wait(lk, [&] { return !wInFlight_ || wFailed_; });
  if (wFailed_) return fail(Error("write: broken pipe", "closed", EPIPE));
  return {};
}

void Session::closeFromAnyThread() {
  loop_.post([self = shared_from_this()] {
    if (self->phase_ == Phase::Upgraded) {
      self->stream_.close();
      std::lock_guard lk(self->wmu_);
      self->wFailed_ = true;
      self->wReadDone_ = true;
      self->wcv_.notify_all();
      return;
    }
    self->close();
  });
}

void Session::shutdownSendFromAnyThread() {
  loop_.post([self = shared_from_this()] { self->stream_.shutdownSend(); });
}

}  // namespace detail

// ---------------------------------------------------------------------------

void runOnWorker(ResponseWriter& w, Request& r, Handler h) {
  EventLoop* loop = EventLoops::current();
  Session* s = w.session();
  if (!loop || !s || &s->loop() != loop || s->phase() != Session::Phase::Handler) {
    h(w, r);
    return;
  }
  s->moveToWorker(r, std::move(h));
}

// ---------------------------------------------------------------------------
// Server

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }

Server::~Server() {
  if (impl_->serving.load() && !impl_->closing.load()) {
    Context c = Context::background();
    c.cancel();
    (void)shutdown(c);
  }
}

Status Server::listen(const std::string& addr) {
  if (impl_->listenFd >= 0) return fail("http: server already listening");
  std::call_once(gProcessLimits, [] { raiseOpenFileLimit(); });
  if (!impl_->opts.tlsCertFile.empty() || !impl_->opts.tlsKeyFile.empty()) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(c, impl_->opts.tlsCertFile.c_str()) != 1)
      return fail(fmt::format("tls: load certificate {}: {}", impl_->opts.tlsCertFile, net::sslErrorText()));
    if (SSL_CTX_use_PrivateKey_file(c, impl_->opts.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(c) != 1)
      return fail(fmt::format("tls: load key {}: {}", impl_->opts.tlsKeyFile, net::sslErrorText()));
    impl_->ssl = std::move(ctx);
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
  impl_->unixListener = true;
  impl_->bound = path;
  return {};
}

std::string Server::boundAddress() const { return impl_->bound; }
int Server::boundPort() const { return impl_->boundPort; }
bool Server::isTLS() const { return impl_->ssl != nullptr; }

Status Server::serve() {
  std::shared_ptr<Impl> self = impl_;  // outlives a Server destroyed while serving
  Impl& s = *self;
  if (s.listenFd < 0) return fail("http: Server is not listening");
  if (!s.opts.handler) return fail("http: Server has no handler");
  if (s.serving.exchange(true)) return fail("http: Server is already serving");
  // Answers go out by sendfile and bodies by splice, which cannot ask for
  // MSG_NOSIGNAL.
  net::ignoreSigpipeOnce();
  auto& loops = EventLoops::get();
  std::unique_lock lk(s.mu);
  // Under the lock: a shutdown from another thread either comes first (and nothing
  // starts) or finds every loop's slot in place, its start posted ahead of the stop.
  if (s.closing.load()) return fail(Error(kServerClosed, kServerClosedKind));
  s.handlerOnLoop = isNonBlocking(s.opts.handler);
  s.loops.resize(loops.size());
  s.load = std::make_unique<std::atomic<int64_t>[]>(loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    EventLoop& l = loops.at(i);
    l.post([self, &l] { self->startLoop(l); });
  }
  s.started = true;
  s.cv.wait(lk, [&] { return s.closing.load(); });
  return fail(Error(kServerClosed, kServerClosedKind));
}

Status Server::shutdown(const Context& ctx) {
  std::shared_ptr<Impl> self = impl_;
  Impl& s = *self;
  bool started = false;
  {
    std::lock_guard lk(s.mu);
    s.closing.store(true);
    started = s.started;
  }
  s.cv.notify_all();
  // Every loop's copy of the listener shares this socket: it stops listening for all.
  if (s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
  if (!started) return {};
  auto& loops = EventLoops::get();
  auto stopAll = [&] {
    for (size_t i = 0; i < s.loops.size(); ++i) {
      EventLoop& l = loops.at(i);
      l.post([self, &l] { self->stopLoop(l); });
    }
  };
  stopAll();
  for (;;) {
    {
      std::unique_lock lk(s.mu);
      if (s.live.load() == 0) break;
      if (ctx.done()) {
        lk.unlock();
        // Past the deadline: cancel what still runs and cut its connections.
        for (size_t i = 0; i < s.loops.size(); ++i) {
          EventLoop& l = loops.at(i);
          l.post([self, idx = static_cast<int>(i)] {
            self->forEachSession(idx, [](Session* x) { x->cancelAndClose(); });
          });
        }
        auto e = ctx.err();
        return fail(e ? *e : Error(Context::kDeadlineExceeded, Context::kDeadlineExceeded));
      }
      s.cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    // Connections that finished their request meanwhile are idle now.
    stopAll();
  }
  for (size_t i = 0; i < s.loops.size(); ++i) {
    EventLoop& l = loops.at(i);
    l.post([self, &l] {
      auto& pl = self->loops[static_cast<size_t>(l.index())];
      if (pl.ticker) l.removeTicker(pl.ticker);
      pl.ticker = 0;
    });
  }
  return {};
}

}  // namespace vorna::http
