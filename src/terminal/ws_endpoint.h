// The terminal's WebSocket route: the handshake's checks (this origin only,
// an administrator session or a one-time ticket), then one socket per tab
// streaming a session's output and carrying keystrokes and sizes back.
//
// A socket has two threads: the request's own, which reads client messages,
// and a writer that sends output when the session signals some and pings
// every 20 seconds. A socket ends when the client closes it, sends something
// that is not a message, stops answering pings for 60 seconds, or does not
// take a frame for 10 seconds; the session keeps running in every case.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "core/host.h"
#include "http/websocket.h"
#include "terminal/manager.h"
#include "terminal/ws_tickets.h"

namespace vorna::terminal {

// The open sockets, so that shutdown can end them at once.
class LiveSockets {
 public:
  // False once closing: the socket must end.
  bool add(http::WebSocket* ws);
  void remove(http::WebSocket* ws);
  // Aborts every open socket and refuses new ones.
  void abortAll();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<http::WebSocket*> live_;
  bool closing_ = false;
};

struct WsEndpointTimes {
  std::chrono::milliseconds pingInterval{20000};
  std::chrono::milliseconds pongWait{60000};
  std::chrono::milliseconds writeWait{10000};
};

struct WsEndpoint {
  core::Host* host = nullptr;
  std::shared_ptr<TermManager> terms;
  std::shared_ptr<WsTicketStore> tickets;
  std::shared_ptr<LiveSockets> live;
  WsEndpointTimes times;
};

// GET …/terminal/ws: a cross-origin handshake is refused (403); without an
// administrator password 403 "admin password is not initialized"; without a
// valid session token or a good ticket 401 "unauthorized". The handler must
// run on a worker (it holds its thread for the socket's life).
void handleTerminalWS(const WsEndpoint& ep, http::ResponseWriter& w, http::Request& r);

}  // namespace vorna::terminal
