/*
 * Runs a fake Docker engine on a unix socket: the constructor binds and listens, then an acceptor
 * thread polls every 50 ms and starts one worker thread per connection. Each worker reads one
 * request head and its Content-Length body, records the request, picks the newest matching route
 * and lets its handler write through an EngineResponse, which tracks whether the head went out and
 * whether the body ended. Routes, recorded requests, open sockets and workers share one mutex.
 * stop() sets the stopping flag, wakes sleeping handlers through the shared condition variable,
 * shuts the sockets down and joins the acceptor before the workers.
 */
#include "fake_engine.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace vorna::fakes {

namespace {

// Only the reason phrase of the status line; a code not listed still goes out with its own number
// and the phrase "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a peer that
// hung up into an error return instead of SIGPIPE, so the handler's sends just return false. A
// zero-byte send also counts as failure.
bool sendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

// Matches the whole name case-insensitively, and the first header with that name wins; an absent
// header gives "", the same as an empty one.
std::string EngineRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

// Does nothing once any head went out, so a reply after head(), raw() or cut() is dropped. Setting
// finished_ keeps serve's closing end() from sending anything more.
void EngineResponse::reply(int status, std::string_view body, std::string_view contentType) {
  if (headSent_) return;
  headSent_ = true;
  finished_ = true;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                status, reason(status), contentType, body.size());
  out.append(body);
  sendAll(fd_, out);
}

void EngineResponse::head(int status, std::string_view contentType) {
  if (headSent_) return;
  headSent_ = true;
  chunked_ = true;
  sendAll(fd_, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                           status, reason(status), contentType));
}

// An empty chunk would be written as "0\r\n\r\n", the terminator, and end the body early, so empty
// data is skipped and reports success. Example: "hello" goes out as "5\r\nhello\r\n".
bool EngineResponse::chunk(std::string_view data) {
  if (!headSent_) head(200);
  if (data.empty() || finished_) return true;
  return sendAll(fd_, fmt::format("{:x}\r\n", data.size())) && sendAll(fd_, data) && sendAll(fd_, "\r\n");
}

// After raw() chunked_ is still false, so this only marks the answer finished and sends nothing.
void EngineResponse::end() {
  if (!headSent_) head(200);
  if (finished_) return;
  finished_ = true;
  if (chunked_) sendAll(fd_, "0\r\n\r\n");
}

// Marks the head as sent so that serve adds no HTTP head of its own after these bytes.
bool EngineResponse::raw(std::string_view bytes) {
  headSent_ = true;
  return sendAll(fd_, bytes);
}

// Uses shutdown rather than close, so the fd number stays held until serve's closeConn and can't
// be reused by another connection while this worker still writes to it.
void EngineResponse::cut() {
  finished_ = true;
  headSent_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

// The predicate form returns true once stopping_ is set; stop() notifies this condition variable,
// so a long sleep ends at once with false.
bool EngineResponse::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(*mu_);
  return !cv_->wait_for(lk, d, [&] { return stopping_->load(); });
}

// /version is registered first, so a test's own /version route overrides it. Removing an old
// socket file lets bind succeed; a failed bind or listen throws before any thread starts.
FakeDockerEngine::FakeDockerEngine(std::string socketPath) : path_(std::move(socketPath)) {
  reply("GET", "/version", 200,
        R"({"Version":"20.10.99-fake","ApiVersion":"1.41","Os":"linux","Arch":"amd64","KernelVersion":"6.1"})");
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("fake docker engine: cannot listen on " + path_);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeDockerEngine::~FakeDockerEngine() { stop(); }

void FakeDockerEngine::handle(std::string method, std::string path, Handler h) {
  std::lock_guard lk(mu_);
  routes_.push_back(Route{std::move(method), std::move(path), false, std::move(h)});
}

void FakeDockerEngine::handlePrefix(std::string method, std::string prefix, Handler h) {
  std::lock_guard lk(mu_);
  routes_.push_back(Route{std::move(method), std::move(prefix), true, std::move(h)});
}

void FakeDockerEngine::reply(std::string method, std::string path, int status, std::string body) {
  handle(std::move(method), std::move(path),
         [status, body = std::move(body)](const EngineRequest&, EngineResponse& w) { w.reply(status, body); });
}

std::vector<EngineRequest> FakeDockerEngine::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

int FakeDockerEngine::count(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) n++;
  return n;
}

// Scans from the newest route, so later registrations win; "*" matches any method. Example:
// handlePrefix("GET","/containers/") after handle("GET","/containers/x/json") answers
// /containers/x/json too. The handler is returned as a copy and runs outside the lock, so it may
// register routes or read requests.
FakeDockerEngine::Handler FakeDockerEngine::find(const EngineRequest& r) const {
  std::lock_guard lk(mu_);
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->method != "*" && it->method != r.method) continue;
    if (it->prefix ? r.path.compare(0, it->path.size(), it->path) == 0 : r.path == it->path) return it->handler;
  }
  return nullptr;
}

// exchange makes a second call, such as the destructor's after an explicit stop, return at once.
// Shutting down the connections unblocks workers in recv or send. The acceptor is joined first so
// no new workers appear; workers are joined outside the lock because each closeConn takes it.
void FakeDockerEngine::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_.exchange(true)) return;
    cv_.notify_all();
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  ::close(listenFd_);
  ::unlink(path_.c_str());
}

// The 50 ms poll timeout bounds how long the loop takes to see stopping_. Rechecking under the
// lock keeps a connection accepted after stop() swept conns_ from staying open.
void FakeDockerEngine::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    conns_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

// Reads until the blank line after the head, giving up on EOF, error or more than 1 MiB. Bytes
// already read past the head count towards the body.
void FakeDockerEngine::serve(int fd) {
  std::string buf;
  char tmp[8192];
  size_t end;
  auto closeConn = [&] {
    std::lock_guard lk(mu_);
    std::erase(conns_, fd);
    ::close(fd);
  };
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0 || buf.size() > (1 << 20)) return closeConn();
    buf.append(tmp, size_t(n));
  }
  EngineRequest req;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // For "GET /v1.41/containers/json?all=1 HTTP/1.1", method is GET, target is
  // "/v1.41/containers/json?all=1", path is "/v1.41/containers/json" and query is "all=1". A line
  // with one space fails the s2 == s1 test.
  auto s1 = line.find(' ');
  auto s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return closeConn();
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  // pos sits on each "\r\n" and the header line follows it. Lines without a colon are skipped, and
  // only leading spaces are trimmed from the value.
  size_t pos = lineEnd;
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), v);
    }
    pos = next;
  }
  size_t len = 0;
  // Only Content-Length frames a body; a chunked request body is not decoded and stays empty.
  if (std::string cl = req.header("Content-Length"); !cl.empty()) len = std::stoul(cl);
  while (buf.size() < len) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return closeConn();
    buf.append(tmp, size_t(n));
  }
  req.body = buf.substr(0, len);
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  EngineResponse w(fd, &stopping_, &mu_, &cv_);
  if (Handler h = find(req)) h(req, w);
  else w.reply(404, R"({"message":"page not found"})");
  // A handler that wrote nothing still gets a 200 with an empty body; a chunked answer left open
  // gets its terminator.
  if (!w.headSent()) w.reply(200, "");
  else if (!w.finished()) w.end();
  closeConn();
}

// logFrame(1, "hi") gives 01 00 00 00 00 00 00 02 followed by "hi"; bytes 1 to 3 keep the zeros
// the string was made with.
std::string logFrame(int stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = char(stream);
  uint32_t n = uint32_t(payload.size());
  f[4] = char((n >> 24) & 0xff);
  f[5] = char((n >> 16) & 0xff);
  f[6] = char((n >> 8) & 0xff);
  f[7] = char(n & 0xff);
  f.append(payload);
  return f;
}

}  // namespace vorna::fakes
