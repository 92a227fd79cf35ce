// The HTTP polling channel: where a WebSocket cannot be opened, the terminal
// window opens or re-attaches a session, polls its output by offset, and
// posts keystrokes, sizes and closes. These are the calls' answers as plain
// functions over the session registry; a route reads the body (at most
// kMaxBodyBytes + 1 bytes is enough) or the query, calls one of them, and
// sends the payload with the reply envelope, or the error's message with
// httpStatusOf(error).
//
// Every call that names a session looks it up by id, which refreshes its
// idle clock. Offsets are absolute output offsets (see RetainedOutput).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "terminal/api.h"
#include "terminal/manager.h"

namespace vorna::terminal {

// POST terminal/http/open, body {sid, cols, rows} (decoding failures ignored:
// what decoded counts). With a sid: re-attach (404 "会话不存在或已回收" when
// unknown), resized when cols and rows are above 0; payload sid, seq, offset
// and the screen snapshot (no clearing sequence), the offset being where the
// output after the snapshot starts. Without: a new session (500 "启动 shell
// 失败: …" when the shell cannot start) with offset 0 and an empty snapshot.
Result<Json> termHTTPOpen(TermManager& terms, std::string_view body);

// GET terminal/http/poll?sid=…&since=… (the first value of each; a missing
// or malformed since counts as 0). Never waits. Payload data (whole UTF-8
// characters), offset (where to poll from next) and exited; 404 "会话不存在
// 或已关闭" for an unknown sid.
Result<Json> termHTTPPoll(TermManager& terms, std::string_view sid, std::string_view since);

// POST terminal/http/input, body {sid, data}: the bytes of data typed into
// the shell. 400 "请求格式错误" when the body is not JSON, 404 for an unknown
// sid; payload null.
Result<Json> termHTTPInput(TermManager& terms, std::string_view body);

// POST terminal/http/resize, body {sid, cols, rows}: errors as input.
Result<Json> termHTTPResize(TermManager& terms, std::string_view body);

// POST terminal/http/close, body {sid}: removes and kills the session; never
// fails. Payload null.
Json termHTTPClose(TermManager& terms, std::string_view body);

// GET terminal/http/list: {sessions: [{sid, seq, exited, offset}…]} oldest
// first.
Json termHTTPList(const TermManager& terms);

// since's value: a decimal integer with an optional sign; anything else
// (empty, not a number, out of range) is 0.
int64_t parsePollOffset(std::string_view since);

}  // namespace vorna::terminal
