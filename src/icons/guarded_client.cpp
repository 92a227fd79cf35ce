// The guarded icon clients over the program's outbound HTTP client: the
// address hook applies the policy's address rules to every resolved address
// (redirect hops included) before a connection is made; the exchange around
// single requests (redirects and their rules) is IconHttpClient's.
#include "icons/guarded_client.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "http/client.h"
#include "icons/fetch.h"
#include "icons/resolver.h"

namespace vorna::icons {
namespace {

std::string ledgerKey(std::string_view host, int port) { return fmt::format("{}|{}", toLower(host), port); }

std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// "host:port" or "[v6]:port"; false without a usable port.
bool splitDialAddress(std::string_view dial, std::string& host, int& port) {
  size_t colon = dial.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = stripBrackets(std::string(dial.substr(0, colon)));
  std::string_view p = dial.substr(colon + 1);
  port = 0;
  for (char c : p) port = (c >= '0' && c <= '9' && port < 65536) ? port * 10 + (c - '0') : 65536;
  return !host.empty() && !p.empty() && port > 0 && port < 65536;
}

int effectivePort(const boost::urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return int(u.port_number());
  return equalFold(u.scheme(), "https") ? 443 : 80;
}

http::TransportOptions baseTransportOptions(const IconNetworkPolicy& policy) {
  http::TransportOptions t;
  t.connectTimeout = std::chrono::milliseconds(4000);  // covers the TLS handshake too
  t.responseHeaderTimeout = std::chrono::milliseconds(5000);
  t.keepAlive = std::chrono::seconds(20);
  t.idleConnTimeout = std::chrono::seconds(30);
  t.proxy = nullptr;  // every connection is dialled directly through the hook
  t.verifyTLS = policy.verifyTLS();
  t.http2 = true;
  return t;
}

// The policy's own transport: its address rules, the endpoint mapping, and
// every approved address written to the ledger.
http::TransportOptions policyTransportOptions(const IconNetworkPolicy& policy,
                                              const std::shared_ptr<IconAddressLedger>& ledger) {
  http::TransportOptions t = baseTransportOptions(policy);
  t.addressHook = [policy, ledger](const http::DialInfo& d) -> Status {
    if (d.viaProxy) return fail("icon clients never use a proxy");
    auto ip = IconIP::parse(d.ip);
    if (!ip) return fail(iconNoAllowedAddressMessage(policy));
    if (policy.loopbackOnly && !d.hostIsIP) return fail("loopback policy rejected address");
    if (auto why = iconDialRefusal(policy, *ip)) {
      // A name none of whose addresses passes reports the name's message.
      return fail(d.hostIsIP ? *why : iconNoAllowedAddressMessage(policy));
    }
    ledger->record(d.host, d.port, isPublicIconIP(*ip));
    return {};
  };
  std::string vhost = stripBrackets(toLower(trimSpace(policy.hostHeader)));
  std::string host;
  int port = 0;
  if (!vhost.empty() && splitDialAddress(trimSpace(policy.dialAddress), host, port)) {
    // Connections for the endpoint's host name go to the dial address,
    // whatever port was asked for; TLS still verifies the URL's name.
    t.connectTo.push_back(http::ConnectTo{vhost, 0, host, port});
    // curl matches an IPv6 host only in brackets, while the transport
    // compares hosts without them: give an IPv6 literal in both forms.
    if (vhost.find(':') != std::string::npos) t.connectTo.push_back(http::ConnectTo{"[" + vhost + "]", 0, host, port});
  }
  return t;
}

// The transport of hops that may reach public addresses only.
http::TransportOptions publicOnlyTransportOptions(const IconNetworkPolicy& policy) {
  http::TransportOptions t = baseTransportOptions(policy);
  t.addressHook = [](const http::DialInfo& d) -> Status {
    if (d.viaProxy) return fail("icon clients never use a proxy");
    auto ip = IconIP::parse(d.ip);
    if (!ip || !isPublicIconIP(*ip)) return fail(kIconPublicToLocalRedirect);
    return {};
  };
  return t;
}

class GuardedIconClient final : public IconHttpClient {
 public:
  explicit GuardedIconClient(const IconNetworkPolicy& policy)
      : IconHttpClient(policy),
        ledger_(std::make_shared<IconAddressLedger>()),
        transport_(std::make_shared<http::Transport>(policyTransportOptions(policy, ledger_))) {}

  void closeIdleConnections() override {
    transport_->closeIdleConnections();
    std::lock_guard lk(mu_);
    if (publicTransport_) publicTransport_->closeIdleConnections();
  }

 protected:
  Result<IconHop> hop(const Context& ctx, const IconHttpRequest& req, bool publicOnly,
                      const IconBodySink& sink) override {
    http::ClientRequest r;
    r.method = "GET";
    r.url = req.url;
    for (const auto& [k, v] : req.headers) r.headers.set(k, v);
    IconHop out;
    out.head.finalURL = req.url;
    std::optional<Error> sinkErr;
    auto resp = (publicOnly ? publicTransport() : *transport_)
                    .roundTrip(ctx, r, [&](http::ClientResponse& h) -> Result<http::BodySink> {
                      out.head.status = h.status;
                      out.head.contentType = h.headers.get("Content-Type");
                      if (auto loc = iconRedirectLocation(h.status, h.headers.get("Location"))) {
                        out.location = std::move(*loc);
                        return std::unexpected(http::stopReading());
                      }
                      return http::BodySink([&](std::string_view chunk) -> Status {
                        auto a = sink(out.head, chunk);
                        if (!a) {
                          sinkErr = a.error();
                          return fail(a.error());
                        }
                        if (*a == IconBodyAction::Stop) return std::unexpected(http::stopReading());
                        return {};
                      });
                    });
    if (sinkErr) return fail(*sinkErr);
    if (!resp) return fail(http::urlError("GET", req.url, resp.error()));
    if (!out.location.empty()) out.peerPublic = publicOnly || iconAnswerMayBePublic(policy(), *ledger_, req.url);
    return out;
  }

 private:
  http::Transport& publicTransport() {
    std::lock_guard lk(mu_);
    if (!publicTransport_) publicTransport_ = std::make_shared<http::Transport>(publicOnlyTransportOptions(policy()));
    return *publicTransport_;
  }

  std::shared_ptr<IconAddressLedger> ledger_;
  std::shared_ptr<http::Transport> transport_;
  std::mutex mu_;
  std::shared_ptr<http::Transport> publicTransport_;  // made on first need
};

class GuardedIconClientFactory final : public IconClientFactory {
 public:
  std::shared_ptr<IconHttpClient> newClient(const IconNetworkPolicy& policy) override {
    return std::make_shared<GuardedIconClient>(policy);
  }
};

}  // namespace

void IconAddressLedger::record(std::string_view host, int port, bool isPublic, Clock::time_point now) {
  std::string key = ledgerKey(host, port);
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.isPublic = it->second.isPublic || isPublic;
    it->second.last = now;
    return;
  }
  if (entries_.size() >= kCapacity) {
    // Forget the older half; a forgotten host counts as possibly public.
    std::vector<Clock::time_point> times;
    times.reserve(entries_.size());
    for (const auto& [k, e] : entries_) times.push_back(e.last);
    auto mid = times.begin() + ptrdiff_t(times.size() / 2);
    std::nth_element(times.begin(), mid, times.end());
    Clock::time_point cut = *mid;
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.last <= cut; });
  }
  entries_[key] = Entry{isPublic, now};
}

std::optional<bool> IconAddressLedger::mayBePublic(std::string_view host, int port) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(ledgerKey(host, port));
  if (it == entries_.end()) return std::nullopt;
  return it->second.isPublic;
}

size_t IconAddressLedger::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool iconAnswerMayBePublic(const IconNetworkPolicy& policy, const IconAddressLedger& ledger, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return true;
  std::string host = iconURLHostName(*u);
  std::string vhost = stripBrackets(toLower(trimSpace(policy.hostHeader)));
  if (!vhost.empty() && host == vhost) {
    std::string dialHost;
    int dialPort = 0;
    if (!splitDialAddress(trimSpace(policy.dialAddress), dialHost, dialPort)) return true;
    auto ip = IconIP::parse(dialHost);
    return !ip || isPublicIconIP(*ip);
  }
  if (auto ip = IconIP::parse(host)) return isPublicIconIP(*ip);
  return ledger.mayBePublic(host, effectivePort(*u)).value_or(true);
}

std::shared_ptr<IconClientFactory> newGuardedIconClientFactory() {
  return std::make_shared<GuardedIconClientFactory>();
}

}  // namespace vorna::icons
