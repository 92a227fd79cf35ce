#include "base/blocking.h"

#include <cstdio>
#include <cstdlib>

// The sanitizers' stack printer, present only in sanitizer builds.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace vorna {
namespace {

thread_local bool tEventLoop = false;

}  // namespace

void markEventLoopThread() { tEventLoop = true; }

bool onEventLoopThread() { return tEventLoop; }

void blockingOnEventLoop(const char* what) {
  std::fprintf(stderr, "blocking work on an event-loop thread: %s\n", what);
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorna
