/*
 * Keeps a table of pinned peer certificates keyed by address, saved as a JSON file with mode 0600
 * and read lazily on first use, and fetches a peer's certificate over TLS to get the values to
 * pin. get and remember share the in-memory table under a mutex; remember adds a pin only for an
 * address not yet present, then writes the whole table. fetchPeerCertificate resolves and connects
 * within a deadline, completes a TLS handshake, and returns SHA-256 hashes of the certificate and
 * of its public key.
 */
#include "proxy/link/peer_pins.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "core/json_file.h"
#include "http/url.h"

namespace vorna::proxy::link {
namespace {

// Closes the descriptor on every return path once a connection exists.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to one resolved address within the time left.
int connectWithin(const addrinfo* ai, int timeoutMs) {
  // The socket starts non-blocking so poll can bound the connect; SOCK_CLOEXEC keeps it out of
  // child processes.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // errno is saved around close so the caller still sees the connect error.
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, timeoutMs);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (n <= 0) {
      ::close(fd);
      errno = n == 0 ? ETIMEDOUT : errno;
      return -1;
    }
    // A writable socket only means the attempt finished; SO_ERROR tells whether it failed, for
    // example with ECONNREFUSED.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      ::close(fd);
      errno = soErr;
      return -1;
    }
  }
  // Back to blocking mode for OpenSSL, with send and receive timeouts of the same budget: 2500 ms
  // becomes {2 s, 500000 µs}.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

namespace {

using PinTable = std::map<std::string, PeerPin>;

// Writes a version 1 document whose peers follow the map's key order, that is sorted by address.
Json encodePins(const PinTable& pins) {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["peers"] = Json::array();
  for (const auto& [addr, p] : pins) {
    Json e = Json::object();
    e["address"] = p.address;
    e["instance_id"] = p.instanceID;
    e["cert_sha256"] = p.certSHA256;
    e["spki_sha256"] = p.spkiSHA256;
    e["first_seen"] = p.firstSeen;
    doc["peers"].push_back(std::move(e));
  }
  return doc;
}

// A document without a peers array fails; inside it, non-object entries are skipped, entries
// lacking an address or certificate hash are dropped, and a later entry for an address replaces an
// earlier one.
Status decodePins(const Json& j, PinTable& pins) {
  const Json* list = j.is_object() ? findMember(j, "peers") : nullptr;
  if (!list || !list->is_array()) return fail("no list of peers");
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    PeerPin p;
    (void)readString(e, "address", p.address);
    (void)readString(e, "instance_id", p.instanceID);
    (void)readString(e, "cert_sha256", p.certSHA256);
    (void)readString(e, "spki_sha256", p.spkiSHA256);
    (void)readString(e, "first_seen", p.firstSeen);
    if (!p.address.empty() && !p.certSHA256.empty()) pins[p.address] = p;
  }
  return {};
}

}  // namespace

// An empty path keeps pins in memory only: file_ stays null and nothing is read or written.
PeerPins::PeerPins(std::string path, NowFn now) : path_(std::move(path)), now_(std::move(now)) {
  if (!path_.empty()) file_ = std::make_unique<core::JsonFile<PinTable>>(path_, encodePins, decodePins,
                                                                          core::JsonFileOptions{0600, now_, {}});
}

PeerPins::~PeerPins() = default;

// The load runs at most once per object even when it fails; the value it returns replaces the
// table in every case, and the outcome is only logged.
void PeerPins::loadOnce() {
  std::call_once(loaded_, [this] {
    if (!file_) return;
    auto loaded = file_->load({});
    switch (loaded.state) {
      case core::JsonFileState::kUnreadable:
        log::printf("[remote] 读取 {} 失败: {}", kPeerPinsFileName, loaded.error.message());
        break;
      case core::JsonFileState::kRepaired:
        // The damaged file is kept for the administrator; pinning starts over.
        log::printf("[remote] {} 已损坏，已另存为 {}", kPeerPinsFileName, baseName(loaded.backup));
        break;
      case core::JsonFileState::kKept:
        log::printf("[remote] {} 已损坏，另存失败: {}", kPeerPinsFileName, loaded.error.message());
        break;
      default:
        break;
    }
    std::lock_guard lk(mu_);
    pins_ = std::move(loaded.value);
  });
}

std::optional<PeerPin> PeerPins::get(const std::string& address) {
  loadOnce();
  std::lock_guard lk(mu_);
  auto it = pins_.find(address);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

// The first pin for an address wins: a later call for the same address returns success and changes
// nothing. An empty firstSeen is filled with the current time.
Status PeerPins::remember(PeerPin pin) {
  loadOnce();
  if (pin.firstSeen.empty()) pin.firstSeen = formatRFC3339(now_());
  // Changes are serialised and each writes the whole table. A pin stays in
  // memory even when the file cannot be written: refusing a changed
  // certificate for the rest of this run is still worth it.
  std::lock_guard write(writeMu_);
  PinTable table;
  {
    std::lock_guard lk(mu_);
    if (pins_.count(pin.address)) return {};
    pins_[pin.address] = pin;
    // The copy is taken under mu_ and saved outside it, so get is not held up by disk I/O;
    // writeMu_ keeps saves in call order so an older copy cannot overwrite a newer one.
    table = pins_;
  }
  if (!file_) return {};
  return file_->save(table);
}

namespace {

// Blocks SIGPIPE on this thread while OpenSSL writes to a socket whose peer
// may have gone, and swallows one raised meanwhile.
class SigpipeGuard {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so the destructor discards
  // only one raised inside the scope.
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      // A zero timeout makes sigtimedwait a non-blocking drain of pending SIGPIPE, done before the
      // old mask comes back so it is never delivered.
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

Result<PeerCertificate> fetchPeerCertificate(const Context& ctx, const std::string& hostPort,
                                             std::chrono::milliseconds timeout) {
  SigpipeGuard noSigpipe;
  // The URL parser splits host and port, bracketed IPv6 included; a missing port means 443.
  auto u = http::URL::parse("https://" + hostPort);
  if (!u) return fail(u.error());
  std::string host = u->hostname();
  std::string port = u->port().empty() ? "443" : u->port();
  // The context's remaining time caps the budget: a 5 s timeout with 1.2 s left becomes 1200 ms,
  // and nothing left fails as a timeout before any lookup.
  if (auto left = ctx.remaining(); left && *left < timeout)
    timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
  if (timeout.count() <= 0) return fail(Error("context deadline exceeded", "timeout"));
  int ms = int(timeout.count());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return fail(fmt::format("dial tcp: lookup {}: no such host", host));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resOwner(res, freeaddrinfo);
  int fd = -1;
  int lastErr = ECONNREFUSED;
  // Resolved addresses are tried in order, each with the full budget, until one connects; lastErr
  // keeps the last failure for the message.
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = connectWithin(ai, ms);
    if (fd < 0) lastErr = errno;
  }
  if (fd < 0) {
    if (lastErr == ETIMEDOUT) return fail(Error(fmt::format("dial tcp {}: i/o timeout", hostPort), "timeout"));
    return fail(Error(fmt::format("dial tcp {}: connect: {}", hostPort, errnoText(lastErr)), {}, lastErr));
  }
  FdCloser closer{fd};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return fail("tls: cannot create a context");
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  // Neither chain nor host name is verified here; the function only reports hashes of the
  // certificate presented, with TLS 1.2 as the lowest version offered.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl) return fail("tls: cannot create a connection");
  SSL_set_fd(ssl.get(), fd);
  ERR_clear_error();
  in6_addr dummy{};
  // SNI is sent only for names: a host with a colon (IPv6) or one that parses as IPv4 gets none.
  if (host.find(':') == std::string::npos && inet_pton(AF_INET, host.c_str(), &dummy) != 1)
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    unsigned long e = ERR_get_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    std::string why = reason ? reason : "connection closed during the handshake";
    // These two OpenSSL reasons mean the reply was not TLS at all, such as plain HTTP on that
    // port, and get a clearer message.
    if (contains(why, "wrong version number") || contains(why, "packet length too long"))
      return fail("tls: first record does not look like a TLS handshake");
    return fail("tls: handshake failed: " + why);
  }
  // The certificate is taken before shutdown, and its absence is reported only after the
  // connection has been closed.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
  // Close politely: send close_notify and read until the server closes, so it
  // has finished writing (session tickets follow the handshake) before the
  // socket goes away.
  timeval shortWait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  // SSL_shutdown returns 0 when our close_notify is sent but the peer's has not arrived, so
  // reading drains until the peer closes, an error occurs or the one-second timeout passes.
  if (SSL_shutdown(ssl.get()) == 0) {
    char sink[4096];
    while (SSL_read(ssl.get(), sink, sizeof sink) > 0) {
    }
  }
  if (!cert) return fail("tls: the peer sent no certificate");
  PeerCertificate out;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return fail("tls: unreadable peer certificate");
  // certSHA256 is the hex SHA-256 of the DER certificate; spkiSHA256 is the base64 SHA-256 of the
  // DER SubjectPublicKeyInfo, which stays the same when a certificate is reissued for the same
  // key.
  out.certSHA256 = sha256Hex(std::string_view(reinterpret_cast<char*>(der), size_t(len)));
  OPENSSL_free(der);
  der = nullptr;
  len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (len <= 0) return fail("tls: unreadable peer public key");
  auto digest = sha256(std::string_view(reinterpret_cast<char*>(der), size_t(len)));
  OPENSSL_free(der);
  out.spkiSHA256 = base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return out;
}

}  // namespace vorna::proxy::link
