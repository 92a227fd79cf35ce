#include "terminal/ws_channel.h"

#include <charconv>

#include "base/json.h"
#include "terminal/api.h"

namespace vorna::terminal {
namespace {

// A query number as strconv would read it; `def` when absent or no number.
int64_t queryInt(std::string_view v, int64_t def) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return def;
  return out;
}

WsMessage message(std::string type, std::string data = {}) {
  WsMessage m;
  m.type = std::move(type);
  m.data = std::move(data);
  return m;
}

std::string outputFrame(std::string data, bool snap = false) {
  WsMessage m = message("output", std::move(data));
  m.snap = snap;
  return wsMessageText(m);
}

std::string snapshotFrame(TermSession& s, int64_t& offset) {
  auto a = s.attach();
  offset = a.offset;
  return outputFrame(std::string(kClearScreenSequence) + a.snapshot, true);
}

}  // namespace

std::string wsMessageText(const WsMessage& m) {
  Json j = Json::object();
  j["type"] = m.type;
  if (!m.data.empty()) j["data"] = m.data;
  if (m.cols != 0) j["cols"] = m.cols;
  if (m.rows != 0) j["rows"] = m.rows;
  if (m.seq != 0) j["seq"] = m.seq;
  if (m.snap) j["snap"] = true;
  return dumpHTMLSafe(j) + "\n";
}

Result<WsMessage> parseWsMessage(std::string_view text) {
  if (text.size() > kMaxBodyBytes) return fail(apiError(kErrBadRequest, "message too large"));
  auto j = readJSONBody(text);
  if (!j) return fail(j.error());
  if (!*j) return fail(apiError(kErrBadRequest, "empty message"));
  WsMessage m;
  const Json& obj = **j;
  if (obj.is_null()) return m;
  if (!obj.is_object()) return fail(apiError(kErrBadRequest, "message is not an object"));
  for (Status st : {readString(obj, "type", m.type), readString(obj, "data", m.data), readInt64(obj, "cols", m.cols),
                    readInt64(obj, "rows", m.rows), readInt64(obj, "seq", m.seq), readBool(obj, "snap", m.snap)}) {
    if (!st) return fail(apiError(kErrBadRequest, st.error().message()));
  }
  return m;
}

WsOpening openTermSocket(TermManager& terms, std::string_view sid, std::string_view cols, std::string_view rows) {
  WsOpening out;
  int64_t c = queryInt(cols, 80), r = queryInt(rows, 24);
  std::shared_ptr<TermSession> s;
  if (!sid.empty()) {
    s = terms.get(sid);
    if (!s) {
      out.frames.push_back(wsMessageText(message("invalid")));
      return out;
    }
  } else {
    auto created = terms.create(c, r);
    if (!created) {
      out.frames.push_back(outputFrame(std::string(kMsgShellStartFailed) + created.error().message()));
      return out;
    }
    s = std::move(*created);
  }
  WsMessage sidMessage = message("sid", s->id());
  sidMessage.seq = s->seq();
  out.frames.push_back(wsMessageText(sidMessage));
  if (!sid.empty()) {
    if (c > 0 && r > 0) s->resize(c, r);
    out.frames.push_back(snapshotFrame(*s, out.offset));
  }
  out.session = std::move(s);
  return out;
}

Status applyWsMessage(TermManager& terms, TermSession& session, std::string_view text) {
  auto m = parseWsMessage(text);
  if (!m) return fail(m.error());
  terms.touch(session);
  if (m->type == "input") {
    if (!m->data.empty()) (void)session.write(m->data);
  } else if (m->type == "resize") {
    session.resize(m->cols, m->rows);
  }
  return {};
}

WsStep wsNextFrames(TermManager& terms, TermSession& session, int64_t offset, std::chrono::milliseconds wait) {
  WsStep step;
  auto r = session.readSince(offset, wait, kMaxFrameOutput);
  terms.touch(session);
  step.offset = r.offset;
  if (r.gap) {
    // Output was trimmed before this client read it: show the screen as
    // it is now and go on from there.
    step.frames.push_back(snapshotFrame(session, step.offset));
    r = session.readSince(step.offset, std::chrono::milliseconds(0), kMaxFrameOutput);
    step.offset = r.offset;
  }
  if (!r.data.empty()) step.frames.push_back(outputFrame(std::move(r.data)));
  if (r.exited && session.readSince(step.offset, std::chrono::milliseconds(0), 1).data.empty()) {
    step.frames.push_back(wsMessageText(message("exit", "shell 已退出")));
    step.ended = true;
  }
  return step;
}

}  // namespace vorna::terminal
