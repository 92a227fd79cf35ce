/*
 * Turns the HTTP polling calls into JSON payloads or errors over a TermManager. One shared decoder
 * fills a TermRequest from a body, and each call then looks up, creates, feeds, resizes or removes
 * a session by its sid. Open and close ignore decoding failures and act on whatever members
 * decoded, while input and resize stop at the decoder's error. Poll takes its offset from the
 * query through parsePollOffset and reads without waiting.
 */
#include "terminal/polling.h"

#include <charconv>

namespace vorna::terminal {
namespace {

struct TermRequest {
  std::string sid;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string data;
};

// Reads the members it knows over `req`, case-insensitively; a member of
// the wrong type is an error but the others are still read.
Status decodeTermRequest(std::string_view body, TermRequest& req) {
  auto j = readJSONBody(body);
  if (!j) return fail(j.error());
  // An empty body or a JSON null decodes to nothing and succeeds, leaving every default in place.
  if (!*j || (*j)->is_null()) return {};
  const Json& obj = **j;
  if (!obj.is_object()) return fail(apiError(kErrBadRequest, kMsgBadRequest));
  Status first;
  // All four reads run before the loop starts, so a bad member such as "cols":"abc" does not stop
  // "rows" from being read.
  for (Status st : {readString(obj, "sid", req.sid), readInt64(obj, "cols", req.cols),
                    readInt64(obj, "rows", req.rows), readString(obj, "data", req.data)}) {
    // first starts as success, so only the first failure is stored and later ones leave it alone.
    if (!st && first) first = fail(apiError(kErrBadRequest, kMsgBadRequest));
  }
  return first;
}

}  // namespace

int64_t parsePollOffset(std::string_view since) {
  // std::from_chars takes a leading minus but not a plus, so one plus is stripped here. "+6" gives
  // 6, and "+-4" returns 0 rather than -4.
  if (!since.empty() && since[0] == '+') {
    since.remove_prefix(1);
    if (!since.empty() && since[0] == '-') return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), v, 10);
  // Trailing text, overflow or nothing to parse give 0. For example, "1e3" stops after "1", and
  // "9223372036854775808" is out of range.
  if (ec != std::errc() || end != since.data() + since.size() || since.empty()) return 0;
  return v;
}

Result<Json> termHTTPOpen(TermManager& terms, std::string_view body) {
  TermRequest req;
  (void)decodeTermRequest(body, req);
  Json out = Json::object();
  if (!req.sid.empty()) {
    auto s = terms.get(req.sid);
    if (!s) return fail(apiError(kErrNoSession, kMsgSessionReclaimed));
    // Resizing before attach lets the snapshot be drawn at the new size.
    if (req.cols > 0 && req.rows > 0) s->resize(req.cols, req.rows);
    auto a = s->attach();
    out["offset"] = a.offset;
    out["seq"] = s->seq();
    out["sid"] = s->id();
    out["snapshot"] = a.snapshot;
    return out;
  }
  auto s = terms.create(req.cols, req.rows);
  if (!s) return fail(apiError(kErrShellStart, std::string(kMsgShellStartFailed) + s.error().message()));
  // A new session is read from its first byte: the prompt it may already
  // have printed is part of what the window shows.
  out["offset"] = 0;
  out["seq"] = (*s)->seq();
  out["sid"] = (*s)->id();
  out["snapshot"] = "";
  return out;
}

Result<Json> termHTTPPoll(TermManager& terms, std::string_view sid, std::string_view since) {
  auto s = sid.empty() ? nullptr : terms.get(sid);
  if (!s) return fail(apiError(kErrNoSession, kMsgSessionGone));
  // A zero wait makes the read return at once with what the session holds.
  auto r = s->readSince(parsePollOffset(since), std::chrono::milliseconds(0));
  Json out = Json::object();
  out["data"] = std::move(r.data);
  out["exited"] = r.exited;
  out["offset"] = r.offset;
  return out;
}

Result<Json> termHTTPInput(TermManager& terms, std::string_view body) {
  TermRequest req;
  if (auto st = decodeTermRequest(body, req); !st) return fail(st.error());
  auto s = terms.get(req.sid);
  if (!s) return fail(apiError(kErrNoSession, kMsgSessionGone));
  if (!req.data.empty()) (void)s->write(req.data);
  return Json(nullptr);
}

Result<Json> termHTTPResize(TermManager& terms, std::string_view body) {
  TermRequest req;
  if (auto st = decodeTermRequest(body, req); !st) return fail(st.error());
  auto s = terms.get(req.sid);
  if (!s) return fail(apiError(kErrNoSession, kMsgSessionGone));
  s->resize(req.cols, req.rows);
  return Json(nullptr);
}

Json termHTTPClose(TermManager& terms, std::string_view body) {
  TermRequest req;
  (void)decodeTermRequest(body, req);
  // An empty or undecodable sid removes nothing, which is how close answers null whatever the
  // body.
  if (!req.sid.empty()) terms.remove(req.sid);
  return Json(nullptr);
}

Json termHTTPList(const TermManager& terms) {
  Json sessions = Json::array();
  for (const auto& info : terms.list()) {
    sessions.push_back(Json{{"sid", info.sid}, {"seq", info.seq}, {"exited", info.exited}, {"offset", info.offset}});
  }
  return Json{{"sessions", std::move(sessions)}};
}

}  // namespace vorna::terminal
