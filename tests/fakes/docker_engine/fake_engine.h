// A fake Docker engine: an HTTP/1.1 server on a unix socket whose answers a
// test scripts per method and path. It covers what a real engine cannot be
// made to do on demand: error bodies, slow or missing answers, progress
// streams that stop mid-message or break, and odd records.
//
// One request per connection (answers carry "Connection: close"); every
// connection has its own thread, joined by stop() or the destructor.
// Handlers run on those threads; the engine's own state is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorna::fakes {

struct EngineRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;
};

// How a handler answers. Either reply() once, or head() followed by chunks
// and end() (or cut()).
class EngineResponse {
 public:
  explicit EngineResponse(int fd, const std::atomic<bool>* stopping, std::mutex* mu, std::condition_variable* cv)
      : fd_(fd), stopping_(stopping), mu_(mu), cv_(cv) {}

  // A whole answer with Content-Length.
  void reply(int status, std::string_view body, std::string_view contentType = "application/json");
  // Status line and headers of a chunked answer.
  void head(int status, std::string_view contentType = "application/json");
  // One chunk, sent at once.
  bool chunk(std::string_view data);
  // The last chunk: the body ends cleanly.
  void end();
  // Raw bytes on the wire (for answers no real server would send).
  bool raw(std::string_view bytes);
  // Closes the connection now: a stream that breaks.
  void cut();
  // Waits; false when the engine is stopping.
  bool sleepFor(std::chrono::milliseconds d);

  bool headSent() const { return headSent_; }
  bool finished() const { return finished_; }

 private:
  int fd_;
  const std::atomic<bool>* stopping_;
  std::mutex* mu_;
  std::condition_variable* cv_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
};

class FakeDockerEngine {
 public:
  using Handler = std::function<void(const EngineRequest&, EngineResponse&)>;

  // Listens at `socketPath` (an existing file there is replaced). GET
  // /version answers as an engine would; unscripted paths get 404 with
  // {"message":"page not found"}.
  explicit FakeDockerEngine(std::string socketPath);
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  // Exact method ("*" for any) and path (without the query). Later
  // registrations win over earlier ones.
  void handle(std::string method, std::string path, Handler h);
  // Paths beginning with `prefix`.
  void handlePrefix(std::string method, std::string prefix, Handler h);
  // A fixed whole answer.
  void reply(std::string method, std::string path, int status, std::string body);

  std::vector<EngineRequest> requests() const;
  // Requests seen for a method and path (query ignored).
  int count(std::string_view method, std::string_view path) const;
  const std::string& socketPath() const { return path_; }
  // Stops accepting, wakes sleeping handlers, closes connections, joins.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  void acceptLoop();
  void serve(int fd);
  Handler find(const EngineRequest& r) const;

  std::string path_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<EngineRequest> requests_;
  std::vector<int> conns_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

// The engine's multiplexed log frame: stream byte, three zero bytes, the
// payload length (big-endian), the payload.
std::string logFrame(int stream, std::string_view payload);

}  // namespace vorna::fakes
