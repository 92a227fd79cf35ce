#include "terminal/ws_endpoint.h"

#include <condition_variable>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_info.h"
#include "core/store.h"
#include "terminal/api.h"
#include "terminal/ws_channel.h"

namespace vorna::terminal {
namespace {

using Clock = std::chrono::steady_clock;

// A browser always names the page that opens a socket; a page of another
// origin must never reach the shell, whatever cookies it carries along.
bool sameOrigin(const http::Request& r) {
  if (!r.header.has("Origin")) return true;
  return equalFold(r.header.get("Origin"), core::requestOrigin(r));
}

bool authorised(core::Host& host, WsTicketStore& tickets, const http::Request& r) {
  if (!host.validSessionToken(r).empty()) return true;
  auto token = tickets.consume(r.query("ticket"));
  return token && host.sessions().Valid(*token);
}

// Sends output when the session signals some and pings on time, until told
// to stop. Runs on a thread of its own, joined by the handler.
class SocketWriter {
 public:
  SocketWriter(const WsEndpoint& ep, http::WebSocket& ws, WsOpening opening)
      : ep_(ep), ws_(ws), opening_(std::move(opening.frames)), session_(std::move(opening.session)),
        offset_(opening.offset) {}

  void run() {
    // The first frames (the picture may be large) go out here too, so the
    // reader already watches for a client that does not take them.
    for (const auto& f : opening_) {
      if (!ws_.writeText(f)) return;
    }
    opening_.clear();
    auto sub = session_->subscribe([this] {
      {
        std::lock_guard lk(mu_);
        changed_ = true;
      }
      cv_.notify_one();
    });
    bool streaming = true;
    auto nextPing = Clock::now() + ep_.times.pingInterval;
    bool pinging = true;
    for (;;) {
      if (streaming) {
        {
          std::lock_guard lk(mu_);
          changed_ = false;
        }
        WsStep step = wsNextFrames(*ep_.terms, *session_, offset_, std::chrono::milliseconds(0));
        for (const auto& f : step.frames) {
          if (!ws_.writeText(f)) {
            streaming = false;  // the reader notices the socket is gone
            break;
          }
        }
        offset_ = step.offset;
        if (step.ended) streaming = false;
      }
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, nextPing, [&] { return stop_ || (streaming && changed_); });
      if (stop_) return;
      if (pinging && Clock::now() >= nextPing) {
        lk.unlock();
        if (!ws_.ping()) pinging = false;  // the pong wait ends the socket
        nextPing = Clock::now() + ep_.times.pingInterval;
      } else if (!pinging) {
        nextPing = Clock::now() + ep_.times.pingInterval;
      }
    }
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
  }

 private:
  const WsEndpoint& ep_;
  http::WebSocket& ws_;
  std::vector<std::string> opening_;
  std::shared_ptr<TermSession> session_;
  int64_t offset_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool changed_ = false;
  bool stop_ = false;
};

// Reads client messages until the socket ends; true when it ended cleanly
// (the client closed or sent something that is not a message) and a close
// frame may be sent.
bool readMessages(const WsEndpoint& ep, http::WebSocket& ws, TermSession& session) {
  std::atomic<int64_t> alive{Clock::now().time_since_epoch().count()};
  ws.onPong([&] { alive = Clock::now().time_since_epoch().count(); });
  // Short read waits, so a writer stuck on a client that does not read is
  // noticed in time.
  const auto tick = std::min<Clock::duration>(ep.times.writeWait / 4, std::chrono::seconds(2));
  for (;;) {
    auto now = Clock::now();
    auto pongDeadline = Clock::time_point(Clock::duration(alive.load())) + ep.times.pongWait;
    if (now >= pongDeadline) return false;
    if (auto since = ws.writeStalledSince(); since && now - *since >= ep.times.writeWait) return false;
    auto m = ws.read(std::min(pongDeadline, now + tick));
    if (!m) {
      if (m.error().is(http::kIOTimeoutKind)) continue;
      return !m.error().is("websocket protocol");
    }
    alive = Clock::now().time_since_epoch().count();
    if (!applyWsMessage(*ep.terms, session, m->data)) return true;
  }
}

}  // namespace

bool LiveSockets::add(http::WebSocket* ws) {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  live_.insert(ws);
  return true;
}

void LiveSockets::remove(http::WebSocket* ws) {
  std::lock_guard lk(mu_);
  live_.erase(ws);
}

void LiveSockets::abortAll() {
  std::lock_guard lk(mu_);
  closing_ = true;
  for (auto* ws : live_) ws->abort();
}

size_t LiveSockets::size() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

void handleTerminalWS(const WsEndpoint& ep, http::ResponseWriter& w, http::Request& r) {
  if (!sameOrigin(r)) return core::jsonError(w, "拒绝跨站请求", 403);
  if (!ep.host->store().HasPassword()) return core::jsonError(w, "admin password is not initialized", 403);
  if (!authorised(*ep.host, *ep.tickets, r)) return core::jsonError(w, "unauthorized", 401);

  auto accepted = http::WebSocket::accept(w, r, {.maxMessageBytes = kMaxBodyBytes});
  if (!accepted) {
    log::printf("[terminal] WebSocket 升级失败: {}", accepted.error().message());
    return;
  }
  http::WebSocket& ws = **accepted;
  if (!ep.live->add(&ws)) return;
  struct Unlist {
    LiveSockets& live;
    http::WebSocket* ws;
    ~Unlist() { live.remove(ws); }
  } unlist{*ep.live, &ws};

  WsOpening opening = openTermSocket(*ep.terms, r.query("sid"), r.query("cols"), r.query("rows"));
  if (!opening.session) {
    // One short frame ("invalid" or the start failure), then the end.
    for (const auto& f : opening.frames) {
      if (!ws.writeText(f)) return;
    }
    ws.close();
    return;
  }
  std::shared_ptr<TermSession> session = opening.session;
  SocketWriter writer(ep, ws, std::move(opening));
  std::thread t([&] { writer.run(); });
  bool clean = readMessages(ep, ws, *session);
  writer.stop();
  if (clean) {
    ws.close();
  } else {
    ws.abort();
  }
  t.join();
}

}  // namespace vorna::terminal
