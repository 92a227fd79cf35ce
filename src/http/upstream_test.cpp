#include "http/upstream.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/socket_queues.h"

namespace vorna::http::detail {
namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts: every connection made to it stays
// in its accept queue, where the test can count them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  size_t queued() const { return vorna::testing::serverSocketQueues(port_).acceptBacklog; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The connection a request got (nullptr after an error or none in time).
std::shared_ptr<UpstreamConn> connOf(BlockingWaiter& w) {
  auto c = w.wait(20s);
  return c ? *c : nullptr;
}

class UpstreamPool : public ::testing::Test {
 protected:
  void SetUp() override {
    UpstreamOptions o;
    o.useEnvironmentProxy = false;
    o.maxDialsPerTarget = 1;
    transport_ = std::make_unique<UpstreamTransport>(o);
    t_ = transport_->impl();
    auto target = t_->targetFor(*URL::parse(fmt::format("http://127.0.0.1:{}/", backend_.port())));
    ASSERT_TRUE(target);
    target_ = *target;
    host_ = t_->hostFor(target_);
  }
  void TearDown() override {
    // Connections go back on their loop, which owns them.
    onLoop([&] {
      for (auto& c : held_)
        if (c) t_->release(host_, std::move(c), true);
    });
  }
  // Runs `f` on the pool's loop and waits for it.
  template <class F>
  void onLoop(F f) {
    (void)runOnLoopAndWait<bool>(loop_, [&f](std::function<void(bool)> done) {
      f();
      done(true);
    });
  }
  void acquire(const std::shared_ptr<BlockingWaiter>& w) { t_->acquire(loop_, host_, target_, w, false); }
  std::shared_ptr<UpstreamConn> hold(std::shared_ptr<UpstreamConn> c) {
    held_.push_back(c);
    return c;
  }

  SilentListener backend_;
  std::unique_ptr<UpstreamTransport> transport_;
  std::shared_ptr<UpstreamTransport::Impl> t_;
  Target target_;
  std::shared_ptr<HostPool> host_;
  EventLoop& loop_ = EventLoops::get().at(0);
  std::vector<std::shared_ptr<UpstreamConn>> held_;
};

TEST_F(UpstreamPool, ARequestWaitingForItsDialTakesAConnectionGivenBackMeanwhile) {
  auto first = std::make_shared<BlockingWaiter>();
  onLoop([&] { acquire(first); });
  auto c1 = hold(connOf(*first));
  ASSERT_TRUE(c1);

  // The second request's dial cannot end within this turn of the loop, so
  // the connection given back in the same turn reaches the request first.
  auto second = std::make_shared<BlockingWaiter>();
  onLoop([&] {
    acquire(second);
    held_.clear();
    t_->release(host_, c1, true);
  });
  EXPECT_EQ(hold(connOf(*second)).get(), c1.get());

  // A third request, queued behind the dial slot the second one's dial still
  // holds, gets that dial's connection when it ends: no third connection.
  auto third = std::make_shared<BlockingWaiter>();
  onLoop([&] { acquire(third); });
  auto c2 = hold(connOf(*third));
  ASSERT_TRUE(c2);
  EXPECT_NE(c2.get(), c1.get());
  EXPECT_LE(backend_.queued(), 2u);
}

TEST_F(UpstreamPool, ADialWhoseRequestEndedServesTheNextRequest) {
  auto gone = std::make_shared<BlockingWaiter>();
  auto next = std::make_shared<BlockingWaiter>();
  onLoop([&] {
    acquire(gone);  // takes the only dial slot
    gone.reset();   // its client left, say
    acquire(next);  // waits for a slot
  });
  auto c = hold(connOf(*next));
  ASSERT_TRUE(c);
  EXPECT_EQ(backend_.queued(), 1u);
}

}  // namespace
}  // namespace vorna::http::detail
