// A read-only client of the container registry HTTP API (v2) for update
// checks: manifest digests and tag lists from a registry or a mirror, with
// anonymous bearer tokens fetched when a registry asks for one and cached for
// the client's life. One client serves one check request or one scan, so its
// workers share tokens and connections.
//
// Thread-safety: a RegistryClient may be used from many threads; its token
// cache is guarded by one mutex that is never held during a request.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header.h"

namespace vorna::http {
class Client;
}

namespace vorna::docker {

inline constexpr std::string_view kRegistryUserAgent = "Vorna-Docker-Update/1.0";
inline constexpr size_t kMaxRegistryBody = size_t(4) << 20;
inline constexpr size_t kMaxTokenBody = size_t(1) << 20;

// A failure of a registry request: an HTTP status other than 200 (with the
// short body, or the decoding texts), or a failure before any usable reply.
struct RegistryError {
  enum class Type { kHTTP, kTransport, kOther };
  Type type = Type::kOther;
  int status = 0;       // kHTTP
  std::string message;  // kHTTP: the short body or decoding text
  std::string authenticate;  // kHTTP: the reply's WWW-Authenticate value
  Error cause;          // kTransport and kOther
  bool canceled = false;
  bool deadline = false;

  static RegistryError http(int status, std::string message);
  static RegistryError transport(Error cause, const Context& ctx);
  // "registry HTTP 404: not found", or the cause's text.
  std::string text() const;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

struct RegistryReply {
  std::string body;
  http::Header headers;
};

struct AuthChallenge {
  std::string realm, service, scope;
};

struct RegistryClientOptions {
  // Daemon configuration whose proxies registry requests follow ("" : the
  // default path).
  std::string daemonConfig;
  std::chrono::milliseconds timeout{25'000};
  std::chrono::milliseconds responseHeaderTimeout{20'000};
  std::chrono::milliseconds connectTimeout{10'000};
};

class RegistryClient {
 public:
  explicit RegistryClient(RegistryClientOptions opts = {});
  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  RegistryResult<std::string> manifestDigest(const Context& ctx, std::string_view base, std::string_view repository,
                                             std::string_view reference);
  RegistryResult<std::vector<std::string>> listTags(const Context& ctx, std::string_view base,
                                                    std::string_view repository, std::string_view last);

  // One GET with the anonymous token dance: a 401 with a bearer challenge
  // gets a token and exactly one repeat.
  RegistryResult<RegistryReply> fetch(const Context& ctx, const std::string& url, const std::string& accept);
  RegistryResult<RegistryReply> fetchOnce(const Context& ctx, const std::string& url, const std::string& accept,
                                          const std::string& token);
  RegistryResult<std::string> token(const Context& ctx, const AuthChallenge& challenge);

  // Drops a cached token (a registry refused it).
  void forgetToken(const AuthChallenge& challenge);

 private:
  static std::string tokenKey(const AuthChallenge& c);
  std::unique_ptr<http::Client> http_;
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
};

std::string dockerRegistryManifestDigest(std::string_view body, const http::Header& headers);
bool dockerDigestLooksValid(std::string_view text);
std::string dockerRegistryNextLink(const http::Header& headers);
std::optional<AuthChallenge> parseDockerRegistryAuthChallenge(std::string_view value);
std::string dockerUpdateShortBody(std::string_view body);

struct UpdateSource {
  std::string Label;
  std::string Base;
};
struct UpdateSourceSettings {
  // Asked first, in this order; labels are the texts as written.
  std::vector<std::string> builtinMirrors;
  // Asked last.
  std::string officialURL;
  // The daemon configuration whose registry mirrors come in between.
  std::string daemonConfig;
};
UpdateSourceSettings defaultUpdateSourceSettings();
std::string normalizeDockerUpdateSourceURL(std::string_view text);
std::vector<UpdateSource> dockerUpdateSources(const UpdateSourceSettings& s);

struct UpdateErrorClass {
  std::string code;
  std::string message;
};
UpdateErrorClass classifyDockerUpdateError(const RegistryError& err);
std::string dockerUpdateTransportMessage(const Error* err);

}  // namespace vorna::docker
