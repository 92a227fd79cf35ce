// The one outbound HTTP client of the program, over libcurl.
//
// Two layers, as in Go's net/http:
//   - Transport: one exchange (one request, one response, no redirects) over a
//     connection pool of its own. Its options decide time-outs, proxy, TLS,
//     unix-socket target and the address hook that may refuse a resolved address
//     before any connection is made. Two transports never share a connection,
//     so a guarded client never reuses a connection made under another policy.
//   - Client: redirects (none, a limit, or a check per hop), the overall
//     time-out across every hop, and whole or streamed response bodies, over a
//     RoundTripper (a Transport, or any wrapper such as a fallback sender).
//
// Nothing is added on our own behalf: no User-Agent, no Accept, no Expect.
// Callers set their own. gzip is asked for and decoded transparently (like Go)
// unless the caller sets Accept-Encoding or Range itself.
//
// Thread-safety: Transport and Client may be used by many threads at once.
// Lifetime: a Client keeps its RoundTripper alive (shared_ptr).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header.h"

namespace vorna::http {

// Error kinds of the client (Error::kind()).
inline constexpr const char* kTimeoutKind = "timeout";          // any time-out: connect, headers, overall, deadline
inline constexpr const char* kCanceledKind = "context canceled";  // the caller's context was cancelled
inline constexpr const char* kBodyTooLargeKind = "body_too_large";
inline constexpr const char* kAddressRefusedKind = "address_refused";  // the address hook refused every address
// What kind of network failure ended the exchange, for callers that explain
// it to a person (the texts themselves are for the detail line only).
inline constexpr const char* kConnectionRefusedKind = "connection_refused";
inline constexpr const char* kNoSuchHostKind = "no_such_host";            // the name (or the proxy's) did not resolve
inline constexpr const char* kUnreachableKind = "unreachable";            // no route to the host or its network
inline constexpr const char* kProtocolMismatchKind = "protocol_mismatch";  // not TLS where TLS was asked, or not HTTP
inline constexpr const char* kCertificateKind = "certificate";            // verification or pinning of the peer failed
inline constexpr const char* kConnectionResetKind = "connection_reset";   // reset or cut off mid-answer

// A streaming request body: fills up to n bytes, returns how many; 0 = end.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Header headers;
  // Whole body (used unless getBody is set). Always resendable.
  std::string body;
  // Streaming body: each call returns a fresh reader over the same content, so a
  // redirect (307/308) or a repeat can send it again. contentLength -1: unknown
  // (sent chunked).
  std::function<Result<BodyReader>()> getBody;
  int64_t contentLength = -1;

  bool hasBody() const { return getBody ? contentLength != 0 : !body.empty(); }
};

struct ClientResponse {
  int status = 0;
  std::string statusText;  // reason phrase, e.g. "Not Found" (may be empty on HTTP/2)
  std::string proto;       // "HTTP/1.1", "HTTP/2"
  Header headers;
  int64_t contentLength = -1;  // declared length, -1 unknown (and after gzip decoding)
  bool uncompressed = false;   // body was gzip-decoded by the client
  std::string body;            // whole body (Client::send); empty when streamed
  bool truncated = false;      // body cut at maxBodyBytes (truncate mode)
  std::string url;             // final URL after redirects
  // SHA-256 (lower-case hex) of the peer's leaf certificate in DER form, when
  // the exchange ran over TLS.
  std::string peerCertSHA256;
};

// What the address hook sees: every resolved address before a connection to it.
struct DialInfo {
  std::string host;  // the URL's host (or the proxy's host), no brackets
  std::string ip;    // the resolved address, text form
  int port = 0;
  bool hostIsIP = false;  // the host was already an IP literal
  bool viaProxy = false;  // the connection goes to the proxy
};
// Returning an error refuses that address; the next resolved address is tried.
// When every address was refused, the exchange fails with the last refusal's
// message (kind kAddressRefusedKind); when at least one was allowed and all
// allowed dials failed, the failure is the connection error.
using AddressHook = std::function<Status(const DialInfo&)>;

// Proxy choice for one request URL: the proxy URL, or "" for a direct connection.
using ProxySelector = std::function<Result<std::string>(const std::string& url)>;

// Proxy variables of the environment, read once.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD set: HTTP_PROXY is ignored (it may come from a request header)

  static ProxyEnvironment fromEnvironment();
  // The proxy for `url` with the usual rules: by scheme, "*" and the NO_PROXY
  // list (domains with their sub-domains, ".domain" for sub-domains only, IPs,
  // CIDR ranges, optional ":port"), never for localhost or loopback addresses.
  // A proxy value without a scheme is taken as http://. Error: an unusable proxy value.
  Result<std::string> proxyFor(const std::string& url) const;
};
ProxySelector environmentProxySelector();  // ProxyEnvironment::fromEnvironment() captured now
ProxySelector fixedProxySelector(std::string proxyURL);

// "Host:" of a request is sent to a fixed address instead (any port when port is 0).
struct ConnectTo {
  std::string host;  // compared ignoring case
  int port = 0;
  std::string targetHost;
  int targetPort = 0;
};

// A host name and port with the addresses to use for it (in this order).
struct ResolvePin {
  std::string host;
  int port = 0;
  std::vector<std::string> addresses;
};

struct TransportOptions {
  // 0 = none. The connect time-out also covers the TLS handshake.
  std::chrono::milliseconds connectTimeout{30'000};
  // From the end of sending the request to the response head. 0 = none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // TCP keep-alive probe interval, 0 = off.
  std::chrono::seconds keepAlive{30};
  // Pooled connections idle longer than this are not reused. A transport keeps
  // at most 8 idle transfer handles, each with its own few pooled connections.
  std::chrono::seconds idleConnTimeout{90};

  // nullptr: always direct.
  ProxySelector proxy;

  bool verifyTLS = true;
  std::string caFile;           // trust only this PEM bundle (empty: the system store)
  std::string pinnedPublicKey;  // curl form "sha256//<base64>"; checked before the request is sent
  bool http2 = true;            // attempted over TLS when the server offers it

  // Every connection goes to this AF_UNIX socket whatever the URL says.
  std::string unixSocket;
  std::vector<ConnectTo> connectTo;  // hosts mapped here skip the address hook
  // Host names answered from this list instead of the resolver, so a guard
  // that checked a name's addresses itself dials exactly those. The address
  // hook still sees every one of them.
  std::vector<ResolvePin> resolve;

  AddressHook addressHook;
};

// Receives the body of a response as it arrives. Returning stopReading() ends
// the body early without error; any other error aborts the exchange.
using BodySink = std::function<Status(std::string_view chunk)>;
Error stopReading();
bool isStopReading(const Error& e);

// One exchange: send one request, hand the head to onHead (which may reject it
// or decide how the body is consumed) and the body to the sink it returns.
// A null sink discards the body.
using HeadHandler = std::function<Result<BodySink>(ClientResponse& head)>;

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Returns the head (with body fields untouched) once the body was consumed.
  virtual Result<ClientResponse> roundTrip(const Context& ctx, const ClientRequest& req, const HeadHandler& onHead) = 0;
};

class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<ClientResponse> roundTrip(const Context& ctx, const ClientRequest& req, const HeadHandler& onHead) override;
  const TransportOptions& options() const { return opts_; }
  // The proxy this transport would use for `url` ("" direct).
  Result<std::string> proxyFor(const std::string& url) const;
  // Closes idle pooled connections.
  void closeIdleConnections();

 private:
  struct Pool;
  TransportOptions opts_;
  std::unique_ptr<Pool> pool_;
};

struct RedirectInfo {
  std::string url;            // the redirect target, absolute
  std::string method;         // method of the next request
  int status = 0;             // status of the redirect response
  std::vector<std::string> via;  // URLs requested so far in this exchange, first first
};
// Decides about a redirect: OK follows it, useLastResponse() hands the redirect
// response back, any other error ends the exchange with it.
using RedirectCheck = std::function<Status(const RedirectInfo&)>;
Error useLastResponse();
bool isUseLastResponse(const Error& e);

struct ClientOptions {
  // Overall time-out of one exchange: every hop, headers and reading the body. 0 = none.
  std::chrono::milliseconds timeout{0};
  // false: a 3xx answer is handed back as it is.
  bool followRedirects = true;
  // Without checkRedirect: a redirect answered after maxRedirects requests
  // fails with "stopped after N redirects" (Go's default rule with 10).
  int maxRedirects = 10;
  // When set, replaces the limit above.
  RedirectCheck checkRedirect;
  // Body cap of send(): -1 none. Over the cap the exchange fails with
  // "http: response body too large" unless truncateBody, which keeps the first
  // maxBodyBytes bytes and sets ClientResponse::truncated.
  int64_t maxBodyBytes = -1;
  bool truncateBody = false;
};

class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, ClientOptions opts = {});
  // A client over a transport of its own.
  Client(TransportOptions topts, ClientOptions copts);

  // Whole body in ClientResponse::body (respecting the body cap).
  Result<ClientResponse> send(const Context& ctx, const ClientRequest& req) const;
  // Streams the final response's body into the sink returned by onHead; the
  // body cap does not apply (the sink decides).
  Result<ClientResponse> sendStreaming(const Context& ctx, const ClientRequest& req, const HeadHandler& onHead) const;

  const ClientOptions& options() const { return opts_; }
  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  ClientOptions opts_;
};

// Go's url.Error text: `Get "http://host/path": <cause>` (a password in the URL is hidden).
Error urlError(std::string_view method, std::string_view url, const Error& cause);
// The URL with any password replaced by "xxxxx" (for messages and logs).
std::string redactURL(std::string_view url);

}  // namespace vorna::http
