/*
 * Builds the DockerIconEnv that the Docker icon route uses, with each member a closure over the
 * program's icon service, config store or identity getter. The backends member takes a fresh store
 * snapshot on every call. The identity getter is called on each use, so a resolver installed later
 * is still found. When `svc` is null, probe, cached and labels stay empty, and
 * resolvePortIconTarget then reports the resolver as unavailable.
 */
#include "docker/icon_env.h"

namespace vorna::docker {

namespace {

DockerIconResult fromIcon(const icons::IconResolveResult& r) {
  return DockerIconResult{r.URL, r.Asset, r.Source, r.Protocol, r.Error, r.Web};
}

}  // namespace

DockerIconEnv dockerIconEnv(std::shared_ptr<icons::IconService> svc, core::Store& st,
                            std::function<std::shared_ptr<PortIconIdentityResolver>()> identity) {
  DockerIconEnv env;
  // Only the address is captured, so the store must outlive every call of env.backends.
  core::Store* store = &st;
  env.backends = [store] {
    auto cfg = store->snapshot();
    return std::vector<proxy::Backend>(proxy::kBackends(*cfg).begin(), proxy::kBackends(*cfg).end());
  };
  env.identity = [identity](const Context& ctx, const std::string& key, const std::string& protocol,
                            const PortIconTarget& target) {
    // An empty getter, or one that yields null, falls through to an error result instead of
    // throwing.
    if (auto resolver = identity ? identity() : nullptr) return resolver->resolve(ctx, target, key, protocol);
    DockerIconResult r;
    // A finished context's own error message takes precedence over the generic unavailability
    // text.
    r.Error = ctx.done() && ctx.err() ? ctx.err()->message() : "local application identity is unavailable";
    return r;
  };
  if (!svc) return env;
  env.probe = [svc](const Context& ctx, bool refresh, const std::string& url, const std::string& dial,
                    const std::string& hostName, bool skip) {
    auto& res = svc->resolver();
    // An empty dial address means the URL is fetched directly; otherwise the probe goes through
    // that endpoint with the given Host name.
    if (dial.empty()) return fromIcon(res.ResolveLocalService(ctx, url, refresh));
    return fromIcon(res.ResolveLocalEndpoint(ctx, refresh, icons::IconLocalEndpointProbe{url, dial, hostName, skip}));
  };
  env.cached = [svc](const std::string& url) -> std::optional<std::pair<std::string, std::string>> {
    auto hit = svc->resolver().cachedIconFor(url, icons::IconResolver::localServicePolicy());
    if (!hit) return std::nullopt;
    return std::make_pair(hit->Asset, hit->Protocol);
  };
  env.labels = [svc](const Context& ctx, const std::vector<std::string>& urls, bool refresh) {
    std::map<std::string, DockerIconResult> out;
    for (auto& [k, v] : svc->resolver().resolveManyWithPolicy(ctx, urls, refresh, dockerIconLabelPolicy())) out[k] = fromIcon(v);
    return out;
  };
  return env;
}

icons::IconNetworkPolicy dockerIconLabelPolicy() {
  // Label values come from whoever built the image: public addresses only,
  // certificates verified.
  icons::IconNetworkPolicy p;
  p.allowPublicCandidates = true;
  return p;
}

}  // namespace vorna::docker
