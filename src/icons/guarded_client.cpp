// The guarded icon clients over the program's outbound HTTP client: the
// address hook applies the policy's address rules to every resolved address
// (redirect hops included) before a connection is made, and every redirect
// target passes the policy's URL rules.
#include <optional>

#include "base/strings.h"
#include "http/client.h"
#include "icons/fetch.h"
#include "icons/resolver.h"
#include "icons/url_policy.h"

namespace vorna::icons {
namespace {

http::TransportOptions transportOptions(const IconNetworkPolicy& policy) {
  http::TransportOptions t;
  t.connectTimeout = std::chrono::milliseconds(4000);  // covers the TLS handshake too
  t.responseHeaderTimeout = std::chrono::milliseconds(5000);
  t.keepAlive = std::chrono::seconds(20);
  t.idleConnTimeout = std::chrono::seconds(30);
  t.proxy = nullptr;  // every connection is dialled directly through the hook
  t.verifyTLS = policy.verifyTLS();
  t.http2 = true;
  t.addressHook = [policy](const http::DialInfo& d) -> Status {
    if (d.viaProxy) return fail("icon clients never use a proxy");
    auto ip = IconIP::parse(d.ip);
    if (!ip) return fail(iconNoAllowedAddressMessage(policy));
    if (policy.loopbackOnly && !d.hostIsIP) return fail("loopback policy rejected address");
    if (auto why = iconDialRefusal(policy, *ip)) {
      // A name none of whose addresses passes reports the name's message.
      return fail(d.hostIsIP ? *why : iconNoAllowedAddressMessage(policy));
    }
    return {};
  };
  std::string dial = trimSpace(policy.dialAddress);
  std::string vhost = toLower(trimSpace(policy.hostHeader));
  if (!dial.empty() && !vhost.empty()) {
    // Connections for the endpoint's host name go to the dial address,
    // whatever port was asked for; TLS still verifies the URL's name.
    std::string h, p;
    size_t colon = dial.rfind(':');
    if (colon != std::string::npos) {
      h = dial.substr(0, colon);
      p = dial.substr(colon + 1);
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    }
    int port = 0;
    for (char c : p) port = (c >= '0' && c <= '9' && port < 65536) ? port * 10 + (c - '0') : 65536;
    if (!h.empty() && port > 0 && port < 65536) {
      std::string host = vhost;
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      t.connectTo.push_back(http::ConnectTo{host, 0, h, port});
    }
  }
  return t;
}

class GuardedIconClient final : public IconHttpClient {
 public:
  explicit GuardedIconClient(const IconNetworkPolicy& policy)
      : transport_(std::make_shared<http::Transport>(transportOptions(policy))) {
    http::ClientOptions c;
    c.timeout = std::chrono::milliseconds(7000);
    c.followRedirects = true;
    c.checkRedirect = [policy](const http::RedirectInfo& info) -> Status {
      return checkIconRedirect(policy, int(info.via.size()), info.url);
    };
    client_.emplace(transport_, c);
  }

  Result<IconHttpResponseHead> get(const Context& ctx, const IconHttpRequest& req, const IconBodySink& sink) override {
    http::ClientRequest r;
    r.method = "GET";
    r.url = req.url;
    for (const auto& [k, v] : req.headers) r.headers.set(k, v);
    IconHttpResponseHead head;
    std::optional<Error> sinkErr;
    auto resp = client_->sendStreaming(ctx, r, [&](http::ClientResponse& h) -> Result<http::BodySink> {
      head.status = h.status;
      head.finalURL = h.url;
      head.contentType = h.headers.get("Content-Type");
      return http::BodySink([&](std::string_view chunk) -> Status {
        auto a = sink(head, chunk);
        if (!a) {
          sinkErr = a.error();
          return fail(a.error());
        }
        if (*a == IconBodyAction::Stop) return std::unexpected(http::stopReading());
        return {};
      });
    });
    if (sinkErr) return fail(*sinkErr);
    if (!resp) return fail(resp.error());
    head.status = resp->status;
    if (!resp->url.empty()) head.finalURL = resp->url;
    head.contentType = resp->headers.get("Content-Type");
    return head;
  }

  void closeIdleConnections() override { transport_->closeIdleConnections(); }

 private:
  std::shared_ptr<http::Transport> transport_;
  std::optional<http::Client> client_;
};

class GuardedIconClientFactory final : public IconClientFactory {
 public:
  std::shared_ptr<IconHttpClient> newClient(const IconNetworkPolicy& policy) override {
    return std::make_shared<GuardedIconClient>(policy);
  }
};

}  // namespace

std::shared_ptr<IconClientFactory> newGuardedIconClientFactory() {
  return std::make_shared<GuardedIconClientFactory>();
}

}  // namespace vorna::icons
