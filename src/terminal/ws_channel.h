// The WebSocket channel's logic without the transport: the JSON messages,
// what a new socket is sent first, what a client message does, and the
// frames for the output that follows. The endpoint upgrades the handshake,
// sends `frames` of openTermSocket, then streams: it calls wsNextFrames from
// its offset whenever the session's subscription fires (or in a loop with a
// wait), and passes every client message to applyWsMessage.
//
// Frames are text: one JSON object (keys with empty values left out, <, >
// and & escaped) followed by a line feed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "terminal/manager.h"

namespace vorna::terminal {

// Clears the screen and the scrollback and homes the cursor, in front of a
// re-attach picture.
inline constexpr std::string_view kClearScreenSequence = "\x1b[2J\x1b[3J\x1b[H";
// Output carried by one frame at most.
inline constexpr size_t kMaxFrameOutput = 256 * 1024;

struct WsMessage {
  std::string type;
  std::string data;
  int64_t cols = 0;
  int64_t rows = 0;
  int64_t seq = 0;
  bool snap = false;
  bool operator==(const WsMessage&) const = default;
};

std::string wsMessageText(const WsMessage& m);

// A client message: the first JSON value of `text`, an object (null counts as
// an empty one); unknown keys ignored, names matched case-insensitively.
// Fails on anything else, on values of the wrong type, and on messages over
// kMaxBodyBytes.
Result<WsMessage> parseWsMessage(std::string_view text);

struct WsOpening {
  std::vector<std::string> frames;       // to send first, in order
  std::shared_ptr<TermSession> session;  // null: close the socket after the frames
  int64_t offset = 0;                    // stream the output from here
};

// A new socket with the query values `sid`, `cols` and `rows` (first values;
// cols and rows that are absent or no number count as 80 and 24). Without a
// sid: a new session ("sid" frame, output from 0) or a start failure
// ("output" frame "启动 shell 失败: …", then close). With a sid: "invalid"
// and close when there is none; else the session is resized (when both are
// above 0), and "sid" and one "output" frame with snap set and the clearing
// sequence plus the picture are sent, the output following from the
// picture's offset.
WsOpening openTermSocket(TermManager& terms, std::string_view sid, std::string_view cols, std::string_view rows);

// A client message on an attached socket: "input" types data, "resize"
// resizes, others are ignored; every message refreshes the session's idle
// clock. An error means: close the socket (the session stays).
Status applyWsMessage(TermManager& terms, TermSession& session, std::string_view text);

struct WsStep {
  std::vector<std::string> frames;
  int64_t offset = 0;  // read from here next time
  bool ended = false;  // "exit" was sent: nothing follows
};
// The frames for the output from `offset` on, waiting up to `wait` for some:
// "output" frames of at most kMaxFrameOutput bytes, then "exit" with
// "shell 已退出" once the shell has ended. A client that fell behind the
// retained output gets a fresh picture (snap) instead of a silent gap.
// Refreshes the idle clock.
WsStep wsNextFrames(TermManager& terms, TermSession& session, int64_t offset, std::chrono::milliseconds wait);

}  // namespace vorna::terminal
