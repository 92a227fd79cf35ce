// Where blocking work may run. The HTTP layer's event loops own every socket
// of the program; one blocked loop stalls every connection it holds. Work
// that can block (file I/O, name resolution, child processes, store saves,
// outbound calls) therefore runs on a worker or a background thread, never
// on a loop.
//
// The loops mark their threads; the blocking primitives call
// assertMayBlock() at their entry. In builds without NDEBUG (the sanitizer
// builds the tests run in) a call on a loop thread prints what was attempted
// with a stack and aborts; release builds compile the check away.
//
// Thread-safety: the marker is per thread; every function is safe anywhere.
#pragma once

namespace vorna {

// Marks the calling thread as an event loop for the rest of its life.
void markEventLoopThread();
// True on a thread marked as an event loop.
bool onEventLoopThread();

// Aborts (with `what` and a stack) when called on an event-loop thread.
[[noreturn]] void blockingOnEventLoop(const char* what);

inline void assertMayBlock([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (onEventLoopThread()) blockingOnEventLoop(what);
#endif
}

}  // namespace vorna
