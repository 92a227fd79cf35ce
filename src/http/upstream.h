// The upstream side of the reverse proxy (internal to src/http): connections
// to backends, pooled per target and event loop, and the dialer.
//
// A connection belongs to the loop it was dialled on; it is used there only.
// The pool keeps as many idle connections per loop as that loop recently had
// in use (no fixed cap), closes those idle longer than idleTimeout, and lets
// at most maxDialsPerTarget dials run per target: further requests wait for a
// connection to come back or for a dial slot, so a burst never floods a
// backend's listen queue. A request with a dial under way also takes a
// connection that comes back first.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "http/client.h"
#include "http/event_loops.h"
#include "http/reverse_proxy.h"
#include "http/stream.h"
#include "http/url.h"

namespace vorna::http::detail {

using Clock = std::chrono::steady_clock;

// Where an exchange goes.
struct Target {
  std::string scheme;    // "http" or "https"
  std::string hostport;  // with the default port filled in
  std::string hostname;  // for SNI and certificate checks
  std::optional<URL> proxy;  // an HTTP proxy from the environment
  bool viaHttpProxy() const { return proxy && scheme == "http"; }
};

class UpstreamConn {
 public:
  static constexpr size_t kBufSize = 16 * 1024;
  UpstreamConn(EventLoop& l, Stream s) : loop(l), stream(std::move(s)), buf(new char[kBufSize]) {}

  EventLoop& loop;
  Stream stream;
  std::unique_ptr<char[]> buf;
  size_t rpos = 0, rend = 0;
  std::string wbuf;  // the request head being written
  Clock::time_point idleSince{};
  bool reused = false;
  uint64_t lease = 0;  // bumped on every hand-out: stale cancellations are ignored

  size_t avail() const { return rend - rpos; }
  const char* data() const { return buf.get() + rpos; }
  void compact() {
    if (rpos == rend) rpos = rend = 0;
    if (rpos > 0 && rend == kBufSize) {
      std::memmove(buf.get(), buf.get() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
  }
};

// "Basic <base64>" for the user of an HTTP proxy's URL.
std::string proxyAuthorization(const URL& proxy);

// Who waits for a connection.
class ConnWaiter {
 public:
  virtual ~ConnWaiter() = default;
  // On the loop the connection was asked for; exactly one of the two is set.
  virtual void onConn(std::shared_ptr<UpstreamConn> conn, std::optional<Error> err) = 0;
};

// Waits for a connection from the pool, on a thread that may block.
class BlockingWaiter : public ConnWaiter {
 public:
  void onConn(std::shared_ptr<UpstreamConn> c, std::optional<Error> err) override {
    std::lock_guard lk(mu_);
    conn_ = std::move(c);
    err_ = std::move(err);
    done_ = true;
    cv_.notify_all();
  }
  // The connection or the dial's error; with a limit, an error once it passed.
  Result<std::shared_ptr<UpstreamConn>> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock lk(mu_);
    if (!limit) cv_.wait(lk, [&] { return done_; });
    else if (!cv_.wait_for(lk, *limit, [&] { return done_; })) return fail("no connection in time");
    if (!conn_) return fail(err_ ? *err_ : Error("dial failed"));
    return conn_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::shared_ptr<UpstreamConn> conn_;
  std::optional<Error> err_;
};

// How many connections a loop needs: the most in use at once over the last
// ten seconds (ticked once a second), at least two.
class DemandWindow {
 public:
  void inUse(size_t n) { peak_ = std::max(peak_, n); }
  // Closes the current second; returns how many connections to keep.
  size_t tick(size_t inUseNow) {
    recent_[slot_] = peak_;
    slot_ = (slot_ + 1) % recent_.size();
    peak_ = inUseNow;
    return std::max<size_t>(*std::max_element(recent_.begin(), recent_.end()), 2);
  }

 private:
  size_t peak_ = 0;
  std::array<size_t, 10> recent_{};
  size_t slot_ = 0;
};

// A request waiting for a connection: the first connection that comes
// serves it, be it given back by another request or the end of a dial.
struct ConnTicket {
  std::weak_ptr<ConnWaiter> waiter;
  Target target;
  bool served = false;   // it has its connection (or its dial's error), or gave up
  bool dialing = false;  // a dial runs on its behalf
};

struct HostPool {
  struct PerLoop {
    std::vector<std::shared_ptr<UpstreamConn>> idle;  // most recent last
    // Every request waiting on this loop, in the order they came; served ones
    // are dropped as they reach the front.
    std::deque<std::shared_ptr<ConnTicket>> waiters;
    // Those of them for which no dial runs, waiting for a dial slot as well.
    std::deque<std::shared_ptr<ConnTicket>> needDial;
    std::atomic<size_t> waiting{0};  // unserved tickets in needDial
    size_t inUse = 0;
    DemandWindow demand;
  };
  explicit HostPool(std::string k, size_t loops) : key(std::move(k)), loops(new PerLoop[loops]), loopCount(loops) {}
  std::string key;
  std::atomic<size_t> dialing{0};
  std::unique_ptr<PerLoop[]> loops;
  size_t loopCount;
};

}  // namespace vorna::http::detail

namespace vorna::http {

struct UpstreamTransport::Impl : std::enable_shared_from_this<UpstreamTransport::Impl> {
  explicit Impl(UpstreamOptions o);
  ~Impl();

  UpstreamOptions opts;
  // The TLS client context, made on the first TLS dial: loading the system's
  // trust store costs time and about a megabyte that plain backends never use.
  boost::asio::ssl::context& tls();
  std::once_flag tlsOnce;
  std::unique_ptr<boost::asio::ssl::context> tlsContext;  // declared before the pools: it outlives their connections
  std::optional<ProxyEnvironment> env;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<detail::HostPool>> hosts;

  // Starts the per-loop upkeep (trimming idle connections).
  void startTickers();
  Result<detail::Target> targetFor(const URL& u) const;
  // The pool of a target's connections (created on first use).
  std::shared_ptr<detail::HostPool> hostFor(const detail::Target& t);

  // On loop `l`: hands `w` an idle connection, or else the first of a
  // connection given back and a new one dialled for it (queued while the
  // target has its dials in progress). `fresh`: only a new one.
  void acquire(detail::EventLoop& l, const std::shared_ptr<detail::HostPool>& h, const detail::Target& t,
               const std::shared_ptr<detail::ConnWaiter>& w, bool fresh);
  // On the connection's loop: gives it back (reusable) or drops it.
  void release(const std::shared_ptr<detail::HostPool>& h, std::shared_ptr<detail::UpstreamConn> c, bool reusable);
  void dial(detail::EventLoop& l, std::shared_ptr<detail::HostPool> h, std::shared_ptr<detail::ConnTicket> tk);
  void dialDone(detail::EventLoop& l, const std::shared_ptr<detail::HostPool>& h);
  // On loop `l`, a dial's end: its connection or error goes to the request
  // it was made for; when that one was served meanwhile, the connection
  // serves the next waiting request or waits idle.
  void dialed(detail::EventLoop& l, const std::shared_ptr<detail::HostPool>& h,
              const std::shared_ptr<detail::ConnTicket>& tk, std::shared_ptr<detail::UpstreamConn> c,
              std::optional<Error> err);
  // A free connection of loop `l`: to the first live waiting request, or idle.
  void handOut(detail::HostPool::PerLoop& pl, std::shared_ptr<detail::UpstreamConn> c);
  // A dial slot may be free: the first live waiter of loop `l` gets it.
  void wakeWaiter(detail::EventLoop& l, const std::shared_ptr<detail::HostPool>& h);
  void tick(detail::EventLoop& l);
};

}  // namespace vorna::http
