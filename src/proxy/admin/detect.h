// Backend detection: when a backend is saved without advanced settings, look
// at it once and suggest the compatibility settings that a few well-known web
// applications need behind the single-port proxy (token login, cookie
// isolation, Basic login, framing).
//
// Pure helpers (responseUsesBasicAuth, responseBlocksFrames, detectKnownApp,
// isQBittorrentVersion, hasBackendAdvancedConfig) touch no shared state.
// detectBackend and applyDetectedBackendConfig do network work under the
// caller's context and must not be called with any lock held. Detection never
// logs and never fails a save.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proxy/config_records.h"
#include "http/client.h"
#include "http/header.h"

namespace vorna::proxy::admin {

inline constexpr const char* kDetectUserAgent = "Vorna-Detect/1.0";
inline constexpr const char* kDetectAccept = "application/json,text/html;q=0.9,*/*;q=0.8";
inline constexpr int64_t kDetectBodyCap = 1 << 20;

// The suggested configuration; settings carry the meaning of Backend's.
struct BackendDetection {
  std::string Name;
  std::vector<std::string> AuthCookies;
  std::string AuthTokenPath;
  std::string AuthTokenJSONPath;
  std::vector<std::string> AuthTokenHeaders;
  std::string AuthLogoutPath;
  bool BasicAuth = false;
  bool CookieNamespace = false;
  bool AllowIframe = false;

  bool operator==(const BackendDetection&) const = default;
};

struct ProbeResult {
  int status = 0;
  std::string body;
  bool blocksFrames = false;
  bool basicAuth = false;
};

// Any advanced setting present (skip_tls_verify, domains and base path do not count).
bool hasBackendAdvancedConfig(const Backend& b);

// Fills empty settings of `b` from what detection finds; does nothing for an
// absent record, a record with advanced settings, an invalid record or an
// unreachable backend.
void applyDetectedBackendConfig(const Context& ctx, Backend* b);

Result<BackendDetection> detectBackend(const Context& ctx, std::string_view type, std::string_view address,
                                       bool skipTLSVerify = false);

// The probe client for a validated record: no proxy, 3 s connect, 4 s per
// request, redirects never followed, at most 1 MiB of body kept.
std::shared_ptr<http::Client> detectionHTTPClient(const Backend& b);

Result<ProbeResult> probeBackend(const Context& ctx, const http::Client& client, const std::string& url);

bool responseUsesBasicAuth(const http::Header& h);
bool responseBlocksFrames(const http::Header& h);

std::optional<BackendDetection> detectKnownApp(int status, std::string_view body);
bool isQBittorrentVersion(std::string_view body);

}  // namespace vorna::proxy::admin
