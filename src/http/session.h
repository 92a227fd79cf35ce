// Session: one client connection of http::Server (internal to src/http).
//
// A session lives on one event loop and owns its socket for its whole life.
// Waiting for a request, reading its head, and upgraded connections spliced
// by the reverse proxy cost no thread. A parsed request runs its handler
// either on the loop itself (handlers marked nonBlocking) or on the worker
// pool; a handler on a worker reads and writes through the loop, which keeps
// the socket, so the worker is held only while the handler runs.
//
// Lifetime: every asynchronous operation and every worker task holds a
// shared_ptr to the session, and the session holds a shared_ptr to whatever
// takes over its exchange (the reverse proxy's listener) until that exchange
// ends; nothing reached from a completion is owned by anyone else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/event_loops.h"
#include "http/handler.h"
#include "http/message_parser.h"
#include "http/server.h"
#include "http/stream.h"

namespace vorna::http::detail {

class Session;
class ServerBody;

// What the reverse proxy hears from the client side of an exchange it took
// over with Session::beginAsync. Called on the session's loop.
class ExchangeListener {
 public:
  virtual ~ExchangeListener() = default;
  // Request body pieces (views valid until the next readBodyAsync call);
  // `done` once the body ended; `failed` when it cannot be read.
  virtual void onRequestBody(std::span<const std::string_view> pieces, bool done, bool failed) = 0;
  // The output queued by flushAsync went out (or could not).
  virtual void onClientWritten(bool ok) = 0;
  // The client hung up while the exchange waited on the backend.
  virtual void onClientClosed() = 0;
};

class ServerWriter final : public ResponseWriter {
 public:
  explicit ServerWriter(Session& s) : s_(s) {}
  void reset(Request& r);

  Header& header() override {
    if (status_ == 0) return header_;
    if (!late_) late_ = header_;
    return *late_;
  }
  void writeHeader(int code) override;
  bool write(std::string_view d) override;
  bool flush() override;
  Result<Hijacked> hijack() override;
  void abort() override;
  int status() const override { return status_; }
  int64_t written() const override { return written_; }
  int64_t sendFile(int fd, int64_t off, int64_t n) override;
  // Whether the next `n` body bytes complete a declared length and may go out
  // without framing, once what is buffered went out.
  bool takesRawBody(int64_t n) const {
    return headSent_ && !chunked_ && !isHead_ && !failed_ && !hijacked_ && bodyAllowed_ && declaredLen_ >= 0 &&
           declaredLen_ - written_ == n;
  }
  // Body bytes that went out around the writer.
  void countRawBody(int64_t n) { written_ += n; }
  Session* session() override { return &s_; }

  // The handler returned: completes the framing of the answer.
  void finish();
  bool closeAfter() const { return closeAfter_ || failed_; }
  bool hijacked() const { return hijacked_; }
  bool aborted() const { return aborted_; }
  bool failed() const { return failed_; }
  void setWorkerMode(bool on);
  bool workerMode() const { return worker_; }
  // Worker mode: hands what is buffered to the loop.
  bool handOff();
  void markHijacked() { hijacked_ = true; }

 private:
  bool commit(bool handlerDone, std::string_view tail);
  bool sendBody(std::string_view d);
  bool emit(std::string_view a, std::string_view b = {}, std::string_view c = {});

  Session& s_;
  Request* req_ = nullptr;
  Header header_;
  std::optional<Header> late_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool isHead_ = false;
  bool bodyAllowed_ = true;
  bool closeAfter_ = false;
  bool worker_ = false;
  int64_t declaredLen_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // before the head is committed, or (worker mode) not yet handed off
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Handshake, WaitHead, Head, Handler, Finishing, Upgraded, Closed };

  Session(std::shared_ptr<Server::Impl> srv, EventLoop& loop, Stream stream, std::string remote);
  ~Session();

  // ---- loop thread ----
  void start();
  EventLoop& loop() { return loop_; }
  Request& request() { return *active_; }
  ServerWriter& writer() { return w_; }
  const std::string& remoteAddr() const { return remote_; }
  Phase phase() const { return phase_; }

  // The reverse proxy takes the exchange over: the handler's return no
  // longer ends it; endAsync does. `r` is the request the handler was given
  // (kept alive here when it is a copy of the session's own).
  Request& beginAsync(Request& r, std::shared_ptr<ExchangeListener> listener);
  bool bodyDone() const { return bodyDone_; }
  // Delivers request body pieces to the listener.
  void readBodyAsync();
  // How a spliced body ended: all moved, or the side it comes from (source)
  // or goes to (sink) failed.
  enum class SpliceEnd { kDone, kSourceFailed, kSinkFailed };
  // Bodies of known length move between the client's socket and a backend's
  // through a pipe, without copies through user space: plain TCP on both
  // sides, nothing of the body buffered on the way, at least 64 KiB left.
  // False when any of that does not hold (the caller then copies as
  // before). `done` is not called when the exchange ends first; `keep` (the
  // owner of `backend`) stays alive meanwhile.
  //
  // The rest of the request body, `expected` bytes as the request declares.
  bool spliceRequestBody(Stream& backend, int64_t expected, std::shared_ptr<void> keep,
                         std::function<void(SpliceEnd)> done);
  // The rest of the answer's body, `n` bytes: the head went out and the
  // writer's declared length still wants exactly that many.
  bool spliceAnswerBody(Stream& backend, int64_t n, std::shared_ptr<void> keep, std::function<void(SpliceEnd)> done);
  // Sends what the writer buffered; the listener hears onClientWritten.
  void flushAsync();
  // Tells the listener when the client hangs up (until the exchange ends).
  void watchClose();
  // Ends a taken-over exchange: the answer is completed (ok) or cut (!ok).
  void endAsync(bool ok);
  // For an upgrade: the socket and the bytes read past the request head. The
  // session is done with the connection afterwards.
  std::pair<Stream, std::string> takeStream();

  // Moves the exchange to the worker pool (see runOnWorker).
  void moveToWorker(Request& r, Handler h);

  // ---- worker threads (the exchange is in worker mode) ----
  Result<size_t> readBodyBlocking(char* dst, size_t n);
  // Queues `data` for the client (swapped out of the caller); waits while an
  // earlier hand-off is still being written. False when the client is gone.
  bool handOff(std::string& data);
  // Sends `head` (swapped out of the caller), then n bytes of `fd` from `off`
  // with sendfile, and waits for the loop to finish. The count of file bytes
  // sent; -1 when the client is gone.
  int64_t sendFileBlocking(std::string& head, int fd, int64_t off, int64_t n);
  Result<Hijacked> hijackBlocking();
  // Raw reads and writes of a hijacked connection.
  Result<size_t> rawRead(char* buf, size_t n, std::optional<Clock::time_point> deadline);
  Status rawWrite(std::string_view data);
  void closeFromAnyThread();
  void shutdownSendFromAnyThread();
  bool isTLS() const { return tls_; }
  std::string localAddr();

  // Header storage the reverse proxy borrows per exchange (loop thread).
  Header spareOut;
  Header spareResp;

  // Server bookkeeping (loop thread).
  Session* prev = nullptr;
  Session* next = nullptr;
  void sweep(Clock::time_point now);
  // Shutdown: closes the connection when it waits for a request.
  bool closeIfIdle();
  void cancelAndClose();

 private:
  friend class ServerWriter;
  friend class ServerBody;

  // `readFirst`: after an answer, try the next request on the loop's next
  // turn before arming a readiness wait.
  void waitForRequest(bool readFirst = false);
  void onReadable(const ErrorCode& ec);
  void startRead();
  void onRead(const ErrorCode& ec, size_t n);
  void parseHead();
  void onHead();
  void dispatch();
  bool callHandler(const Handler& h, Request& r);
  void runInline();
  void runOnWorkerThread(Handler h);
  void submitToWorker(Handler h);
  void continuePreread();
  size_t prereadWanted() const;
  void afterWorker(bool aborted);
  void finishExchange(bool aborted);
  void endOfExchange();
  void completeExchange();
  void afterResponse();
  void nextRequest();
  void flushed();
  void drainBody();
  void writeOut(void (Session::*then)());
  void writeWorkerOutput();
  void workerWritten(bool ok);
  void sendWorkerFile();
  void workerRead();
  void replySimpleError(int code, std::string_view text);
  void close();
  void ensureBuffer();
  void releaseBufferIfEmpty();
  bool growForHead();
  // A worker streaming a body reads it through a larger buffer (on the loop).
  void growForBody();
  // Moves the unread bytes into a heap buffer of `want` bytes.
  void moveToHeapBuffer(size_t want);
  void compact();
  void deliverBody();
  void notifyWorker();
  void armWatch();
  bool parseBodyInto(char* dst, size_t n, size_t& got, std::string& err);
  void setDeadline(Clock::duration d) { deadline_ = Clock::now() + d; }
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void becomeUpgraded();
  bool startSplice(Stream& backend, bool toClient, int64_t n, std::shared_ptr<void> keep,
                   std::function<void(SpliceEnd)> done);
  void pumpBody();
  void endSplice(SpliceEnd e);

  std::shared_ptr<Server::Impl> srv_;
  EventLoop& loop_;
  Stream stream_;
  std::string remote_;
  bool tls_ = false;
  Phase phase_ = Phase::Handshake;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool firstRequest_ = true;
  bool closeAfterWrite_ = false;

  // Input: a loop buffer taken while bytes are on their way.
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t rpos_ = 0, rend_ = 0;
  bool bigBuf_ = false;
  bool reading_ = false;
  bool waiting_ = false;  // an asyncWaitReadable is pending
  bool readEOF_ = false;
  bool readFailed_ = false;

  // The exchange.
  std::optional<RequestParser> parser_;
  Request req_;
  std::optional<Request> reqCopy_;
  Request* active_ = &req_;
  std::atomic<uint64_t> generation_{0};
  std::shared_ptr<ServerBody> body_;
  // A handler may read the body on one thread while it answers on another
  // (a script fed its input while its output streams back): the body's end
  // and "100 Continue" are shared between the two. continueMu_ keeps an
  // interim 100 from going out after the final answer's head.
  std::atomic<bool> bodyDone_{true};
  bool expectContinue_ = false;
  std::atomic<bool> continueSent_{false};
  std::mutex continueMu_;
  bool canWriteContinue_ = false;  // guarded by continueMu_ while a handler runs
  bool bodyError_ = false;
  bool peerClosed_ = false;
  bool async_ = false;
  uint64_t watchGen_ = 0;  // the exchange a close watch is armed for
  uint64_t watchWanted_ = 0;  // the exchange whose close watch the next tick arms
  bool inHandler_ = false;
  size_t drained_ = 0;
  std::shared_ptr<ExchangeListener> listener_;
  bool listenerWantsBody_ = false;
  bool prereading_ = false;
  // A body on its way by splice. A request body's bytes bypass the parser,
  // so a body left half-moved means the connection cannot carry another
  // request; an answer left half-moved is cut.
  struct BodySplice;
  std::shared_ptr<BodySplice> splice_;
  bool bodyLost_ = false;
  Handler prereadHandler_;
  ServerWriter w_{*this};

  // Output written by the loop.
  std::string out_;
  bool writing_ = false;

  // The worker channel (worker mode and hijacked connections).
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::string wOut_;
  bool wInFlight_ = false;
  bool wFailed_ = false;
  bool wReadPending_ = false;
  bool wReadDone_ = false;
  bool wDone_ = false;  // the worker finished its handler
  bool finishAborted_ = false;
  // A file the loop sends after wOut_ (worker mode); the worker waits.
  struct FileOut {
    bool active = false;
    int fd = -1;
    int64_t off = 0, len = 0, sent = 0;
    size_t headSent = 0;
  } wFile_;
  std::optional<Hijacked> hijackResult_;
};

}  // namespace vorna::http::detail
