// Heap allocations per proxied request, counted with a replacement of the
// global operator new that counts only on the event loop threads (where the
// whole exchange runs; the test's client and backend threads are left out).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "http/event_loops.h"
#include "testing/loopback_server.h"
#include "http/reverse_proxy.h"
#include "http/server.h"
#include "testing/raw_client.h"

// The sanitizers bring their own allocator: the count is taken in plain builds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VORNA_COUNT_ALLOCATIONS 1
#endif

namespace {
// Switched on only around the measured loop, so setup and warm-up allocations are left out of the
// count.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

// Counts only while counting is on and the caller runs on an event loop thread, since
// EventLoops::current() is null elsewhere. A zero-byte request is passed to malloc as one byte so
// that a distinct non-null pointer comes back, and a failed malloc throws bad_alloc as operator
// new must.
[[maybe_unused]] void* counted(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed) && vorna::http::detail::EventLoops::current())
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

#ifdef VORNA_COUNT_ALLOCATIONS
// Every new form goes through counted, and every delete form below, sized ones included, frees
// with std::free to match its malloc.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vorna::http {
namespace {

TEST(Allocations, FewerThanTenPerProxiedRequest) {
#ifndef VORNA_COUNT_ALLOCATIONS
  GTEST_SKIP() << "counted in builds without a sanitizer";
#endif
  vorna::testing::LoopbackServer backend([](const vorna::testing::TestRequest&) {
    return vorna::testing::rawResponse(200, std::string(100, 'o'),
                                {{"Server", "loopback"},
                                 {"Date", "Mon, 14 Dec 2026 12:00:00 GMT"},
                                 {"Content-Type", "text/plain"},
                                 {"Last-Modified", "Mon, 14 Dec 2026 11:00:00 GMT"},
                                 {"ETag", "\"5f3a-64\""}},
                                "OK");
  });
  ReverseProxy p = newSingleHostReverseProxy(*URL::parse(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Server front(ServerOptions{.handler = nonBlocking(p.handler())});
  ASSERT_TRUE(front.listen("127.0.0.1:0"));
  std::thread serving([&] { (void)front.serve(); });

  vorna::testing::RawClient c(front.boundPort());
  const std::string req =
      "GET /api/items?page=2 HTTP/1.1\r\nHost: app.example\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
      "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-US,en;q=0.5\r\n\r\n";
  auto roundTrip = [&] {
    c.send(req);
    return c.readResponse();
  };
  // The first 200 exchanges fill pools and buffers, so the measured loop sees only the
  // steady-state cost.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(roundTrip().status, 200);  // warm pools and buffers
  constexpr int kRequests = 2000;
  // The counter is reset before counting is enabled, so no stray allocation from warm-up is
  // included.
  gAllocations = 0;
  gCounting = true;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(roundTrip().body.size(), 100u);
  gCounting = false;
  // For example, 15000 counted allocations over 2000 requests give 7.5 per request, which passes
  // the limit of 10.
  double perRequest = static_cast<double>(gAllocations.load()) / kRequests;
  RecordProperty("allocations_per_request", std::to_string(perRequest));
  std::printf("allocations per proxied request: %.2f\n", perRequest);
  EXPECT_LT(perRequest, 10.0);

  (void)front.shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
  serving.join();
}

}  // namespace
}  // namespace vorna::http
