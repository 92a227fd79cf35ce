/*
 * Wires the terminal subsystem into the host. It builds a TermManager, with a pty shell starter
 * unless one was given, and registers the polling, preference and ticket calls on the admin API.
 * It also adds the WebSocket route on the host and runs the reaper as a background task. Body
 * calls go through withBody, which reads the capped body and refuses non-JSON content before the
 * handler runs. The returned TerminalSubsystem holds the manager, ticket store and live-socket set
 * that the routes share, and its stop() aborts open sockets before stopping the manager.
 */
#include "terminal/install.h"

#include "base/log.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "core/store.h"
#include "platform/pty.h"
#include "terminal/api.h"
#include "terminal/polling.h"
#include "terminal/prefs.h"
#include "terminal/ws_endpoint.h"
#include "terminal/ws_tickets.h"

namespace vorna::terminal {
namespace {

class TerminalSubsystem final : public core::Subsystem {
 public:
  explicit TerminalSubsystem(TermManagerOptions opts) : terms(std::make_shared<TermManager>(std::move(opts))) {}
  // Sockets are aborted first so their handlers let go of sessions; a stop that misses its
  // deadline is only logged, since this method returns nothing.
  void stop(const Context& deadline) override {
    live->abortAll();
    if (auto st = terms->stop(deadline); !st) log::printf("[terminal] {}", st.error().message());
  }
  std::shared_ptr<TermManager> terms;
  std::shared_ptr<WsTicketStore> tickets = std::make_shared<WsTicketStore>();
  std::shared_ptr<LiveSockets> live = std::make_shared<LiveSockets>();
};

// The body text, read up to one byte past the cap: the calls cut it there,
// so an oversized body fails to decode instead of being taken whole.
Result<std::string> readBody(http::Request& r) {
  std::string body;
  char buf[16384];
  // Reads at most kMaxBodyBytes + 1 bytes in all: once the body holds exactly the cap, the next
  // read asks for one byte, and a body that gets it leaves the loop at cap + 1.
  while (body.size() <= kMaxBodyBytes) {
    auto n = r.read(buf, std::min(sizeof buf, kMaxBodyBytes + 1 - body.size()));
    // A read error ends the call, and jsonBody answers it as a bad request.
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

void replyError(http::ResponseWriter& w, const Error& e) { core::jsonError(w, e.message(), httpStatusOf(e)); }

void reply(http::ResponseWriter& w, const Result<Json>& res) {
  if (!res) return replyError(w, res.error());
  core::jsonOK(w, *res);
}

// A JSON call's body: refused (415) when it is sent as something other than
// JSON, so a page elsewhere cannot post it as a plain form.
std::optional<std::string> jsonBody(http::ResponseWriter& w, http::Request& r) {
  auto body = readBody(r);
  if (!body) {
    core::jsonError(w, std::string(kMsgBadRequest), 400);
    return std::nullopt;
  }
  // An empty body needs no content type, so calls without arguments can be posted bare.
  if (!body->empty() && !core::hasJSONContentType(r)) {
    core::jsonError(w, "请求内容必须是 JSON", 415);
    return std::nullopt;
  }
  return std::move(*body);
}

using BodyCall = std::function<void(http::ResponseWriter&, const std::string& body)>;
core::APIHandler withBody(BodyCall fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    // When jsonBody returns nullopt it has already written the error reply, so fn is not run.
    if (auto body = jsonBody(w, r)) fn(w, *body);
  };
}

void addPollingRows(core::AdminAPI& api, std::shared_ptr<TermManager> terms) {
  api.exact("POST", "/terminal/http/open",
            withBody([terms](http::ResponseWriter& w, const std::string& b) { reply(w, termHTTPOpen(*terms, b)); }));
  api.exact("POST", "/terminal/http/input",
            withBody([terms](http::ResponseWriter& w, const std::string& b) { reply(w, termHTTPInput(*terms, b)); }));
  api.exact("POST", "/terminal/http/resize",
            withBody([terms](http::ResponseWriter& w, const std::string& b) { reply(w, termHTTPResize(*terms, b)); }));
  // Close is answered with jsonOK directly rather than through reply(), so it has no error path
  // here.
  api.exact("POST", "/terminal/http/close",
            withBody([terms](http::ResponseWriter& w, const std::string& b) { core::jsonOK(w, termHTTPClose(*terms, b)); }));
  api.exact("GET", "/terminal/http/poll", [terms](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    reply(w, termHTTPPoll(*terms, r.query("sid"), r.query("since")));
  });
  api.exact("GET", "/terminal/http/list", [terms](http::ResponseWriter& w, http::Request&, const core::APICall&) {
    core::jsonOK(w, termHTTPList(*terms));
  });
}

// Applies the decoded list through the store's mutate; the caller must have checked that list
// holds a value, since it is dereferenced unchecked.
template <class List>
Status saveList(core::Store& store, const Result<List>& list, void (*set)(core::Config&, List)) {
  return store.mutate([&](core::Config& c) -> Status {
    set(c, *list);
    return {};
  });
}

void addPrefsRows(core::Host& host) {
  core::Store* store = &host.store();
  auto& api = host.api();
  api.exact("GET", "/terminal/prefs", [store](http::ResponseWriter& w, http::Request&, const core::APICall&) {
    core::jsonOK(w, termPrefsPayload(*store->snapshot()));
  });
  api.exact("POST", "/terminal/favorites", withBody([store](http::ResponseWriter& w, const std::string& b) {
              auto list = decodeTermFavoritesBody(b);
              if (!list) return replyError(w, list.error());
              // A store failure is answered with the generic save message and status 500, not with
              // the store's own error text.
              if (!saveList(*store, list, &SetTermFavorites)) return core::jsonError(w, kMsgSaveFailed, 500);
              core::jsonOK(w);
            }));
  api.exact("POST", "/terminal/commands", withBody([store](http::ResponseWriter& w, const std::string& b) {
              auto list = decodeTermCommandsBody(b);
              if (!list) return replyError(w, list.error());
              if (!saveList(*store, list, &SetTermCommands)) return core::jsonError(w, kMsgSaveFailed, 500);
              core::jsonOK(w);
            }));
}

void addTicketRow(core::Host& host, std::shared_ptr<WsTicketStore> tickets) {
  core::Host* h = &host;
  host.api().exact("POST", "/terminal/ws-ticket", [h, tickets](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    // Tickets are tied to the caller's own session token; an empty token means no valid session
    // and is answered 401.
    std::string token = h->validSessionToken(r);
    if (token.empty()) return core::jsonError(w, "unauthorized", 401);
    auto ticket = tickets->create(token);
    if (!ticket) {
      log::printf("[terminal] {}", ticket.error().message());
      return core::jsonError(w, "failed to create websocket ticket", 500);
    }
    // expires_in is the count of kTicketLifetime's duration units, which the tests expect to be
    // 60.
    core::jsonOK(w, Json{{"ticket", *ticket}, {"expires_in", kTicketLifetime.count()}});
  });
}

}  // namespace

std::unique_ptr<core::Subsystem> install(core::Host& host, TerminalOptions opts) {
  // Tests pass their own startShell; otherwise the shell command comes from the TERMINAL_SHELL and
  // SHELL values and starts in the home folder.
  if (!opts.manager.startShell) {
    ShellOptions shell;
    shell.command = platform::chooseShell(opts.terminalShell, opts.shellEnv);
    shell.home = opts.homeDir;
    opts.manager.startShell = ptyShellStarter(std::move(shell));
  }
  auto sub = std::make_unique<TerminalSubsystem>(std::move(opts.manager));
  addPollingRows(host.api(), sub->terms);
  addPrefsRows(host);
  addTicketRow(host, sub->tickets);
  // The reaper task keeps its own shared reference, so the manager lives as long as that task
  // runs.
  std::shared_ptr<TermManager> terms = sub->terms;
  host.background().run("terminal-reaper", [terms](const Context& ctx) { terms->reaper(ctx); });

  // The socket route sits outside the admin API table: its handshake may
  // carry a ticket instead of the cookie, and it checks both itself.
  auto ws = std::make_shared<WsEndpoint>(WsEndpoint{&host, sub->terms, sub->tickets, sub->live, {}});
  host.route("/@admin/api/terminal/ws",
             [ws](http::ResponseWriter& w, http::Request& r) { handleTerminalWS(*ws, w, r); },
             core::RouteOptions{core::RouteAccess::kRemote});
  // Open sockets would hold the listener's graceful shutdown: they end as
  // soon as shutdown begins.
  std::weak_ptr<LiveSockets> live = sub->live;
  // A weak reference lets this callback outlive the subsystem without keeping its socket set
  // alive.
  host.background().context().onCancel([live] {
    if (auto l = live.lock()) l->abortAll();
  });
  return sub;
}

}  // namespace vorna::terminal
