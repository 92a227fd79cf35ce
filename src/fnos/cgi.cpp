/*
 * Runs fnOS application CGI scripts for public "/cgi/..." requests. The handler validates the
 * escaped path and splits it into an app id and extra path, then asks the registry for the script
 * target. It strips the host's own session cookies, query token and bearer from a copy of the
 * request, and builds a CGI/1.1 environment from a filtered host environment plus app-scoped TRIM_
 * variables. The script runs in a new session with pipes on its stdin and stdout. A feeder thread
 * copies the request body while the handler reads the response headers under a deadline, rewrites
 * cookies, Location and frame-blocking headers, and then streams the body. CGIProcess and Fd own
 * the child and the descriptors, so early returns close the pipes and, once the script has
 * started, kill and reap it.
 */
#include "fnos/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "fnos/cgi_response.h"
#include "fnos/files.h"
#include "fnos/socket_proxy.h"
#include "http/url.h"
#include "platform/child_env.h"
#include "platform/spawn.h"
#include "proxy/rewrite.h"
#include "vra/app_credentials.h"

namespace vorna::fnos {
namespace {

// Bounds each poll, so the request context is rechecked at least every 200 ms even when no
// deadline is set.
constexpr auto kPollSlice = std::chrono::milliseconds(200);
// Used only when the filtered host environment has no non-empty PATH.
constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A started script: killed with its process group and reaped unless it was
// reaped already.
class CGIProcess {
 public:
  explicit CGIProcess(pid_t pid) : pid_(pid) {}
  ~CGIProcess() {
    if (!reaped_) kill();
  }
  CGIProcess(const CGIProcess&) = delete;
  CGIProcess& operator=(const CGIProcess&) = delete;

  void kill() {
    if (reaped_) return;
    // The script leads its own group (setsid): the group takes its children along.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    waitBlocking();
  }
  // Waits for the script; the client leaving ends the wait with a kill.
  int wait(const Context& ctx) {
    // Polls with WNOHANG every 50 ms so that a client leaving can interrupt the wait. A waitpid
    // error other than EINTR also counts as reaped and returns the status as 0. The return is the
    // raw wait status, or -1 when the script was killed because the context ended.
    while (!reaped_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped_ = true;
        return st;
      }
      if (ctx.done()) {
        kill();
        return -1;
      }
      ctx.waitFor(std::chrono::milliseconds(50));
    }
    return 0;
  }

 private:
  void waitBlocking() {
    int st = 0;
    // Only EINTR is retried. Any other error still marks the child reaped, so the destructor won't
    // signal a pid that may have been reused.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_t pid_;
  bool reaped_ = false;
};

// Owns one descriptor. reset closes it and stores -1, so closing twice is harmless. Ownership is
// handed off by setting fd to -1 without closing.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads the script's output, giving up when `deadline` passes (if set) or the
// request's context ends.
Result<size_t> readOutput(int fd, char* buf, size_t n, const Context& ctx,
                          const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // Returns 0 at end of output. A poll timeout or EINTR loops back to recheck the context and the
  // deadline.
  for (;;) {
    if (ctx.done()) return fail("client went away");
    int wait = static_cast<int>(kPollSlice.count());
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("timeout awaiting CGI response headers");
      // Waits for the smaller of the slice and the time left: with 120 ms left, poll waits 120 ms
      // instead of 200.
      wait = static_cast<int>(std::min<long long>(wait, left.count()));
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno != EINTR) return fail(sysError("poll"));
    if (rc <= 0) continue;
    ssize_t k = ::read(fd, buf, n);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(sysError("read"));
    }
    return static_cast<size_t>(k);
  }
}

// Copies the request body into the script's standard input; SIGPIPE of a
// script that stopped reading stays in this thread and is consumed.
void feedBody(http::Request* r, int fd) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // With SIGPIPE blocked in this thread, a write to a script that closed stdin fails with EPIPE
  // instead of ending the process. The pending signal is then drained by the zero-timeout
  // sigtimedwait loop.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::string buf(32 << 10, '\0');
  for (;;) {
    auto n = r->read(buf.data(), buf.size());
    // A body read error and end of body both stop the copy. Closing the descriptor afterwards
    // gives the script end of file on stdin.
    if (!n || *n == 0) break;
    if (!writeAll(fd, std::string_view(buf.data(), *n))) break;
  }
  ::close(fd);
  timespec zero{};
  while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
  }
}

}  // namespace

bool validFnosCGIPathSegments(std::string_view path) {
  // Empty segments from "//" pass. Only ".", ".." and segments containing NUL are rejected.
  for (const auto& seg : split(path, "/"))
    if (seg == "." || seg == ".." || seg.find('\0') != std::string::npos) return false;
  return true;
}

std::optional<CGIPublicRequest> fnosCGIPublicRequest(const http::Request& r) {
  std::string escaped = r.url.escapedPath();
  if (escaped.empty()) return std::nullopt;
  std::string lower = toLower(escaped);
  // Encoded slash, backslash and NUL are refused before decoding, so decoding can't create
  // separators or terminators that the segment checks would then miss.
  if (contains(lower, "%2f") || contains(lower, "%5c") || contains(lower, "%00") || contains(escaped, "\\") ||
      escaped.find('\0') != std::string::npos)
    return std::nullopt;
  auto decoded = http::pathUnescape(escaped);
  if (!decoded || !hasPrefix(*decoded, "/cgi/")) return std::nullopt;
  const std::string& p = *decoded;
  // Long form "/cgi/ThirdParty/<id>/<script.cgi>[/extra]". Segments after the third are rejoined
  // into one extra path. For example, "/cgi/ThirdParty/app/x.cgi/a/b" gives id "app", extraPath
  // "/a/b" and publicBase "/cgi/ThirdParty/app/x.cgi". 16 is the length of "/cgi/ThirdParty/".
  if (hasPrefix(p, "/cgi/ThirdParty/")) {
    std::string after = p.substr(16);
    auto parts = split(after, "/");
    if (parts.size() > 3) {
      std::vector<std::string> three = {parts[0], parts[1]};
      std::string rest;
      for (size_t i = 2; i < parts.size(); ++i) rest += (i > 2 ? "/" : "") + parts[i];
      three.push_back(rest);
      parts = three;
    }
    if (parts.size() < 2 || !validFnosAppID(parts[0]) || !hasSuffix(toLower(parts[1]), ".cgi") ||
        !validFnosCGIPathSegments(after))
      return std::nullopt;
    CGIPublicRequest out;
    out.id = parts[0];
    // Without extra segments the long form has an empty extra path, whereas the short form falls
    // back to "/".
    out.extraPath = parts.size() == 3 ? "/" + parts[2] : "";
    out.publicBase = "/cgi/ThirdParty/" + parts[0] + "/" + parts[1];
    return out;
  }
  // Short form "/cgi/<id>[/extra]": "/cgi/app/a/b" gives id "app" and extraPath "/a/b", and
  // "/cgi/app" gives "/". publicBase stays empty, which the handler treats as the short form.
  std::string after = p.substr(5);
  if (after.empty()) return std::nullopt;
  auto slash = after.find('/');
  CGIPublicRequest out;
  out.id = after.substr(0, slash);
  out.extraPath = slash == std::string::npos ? "/" : after.substr(slash);
  if (!validFnosAppID(out.id) || !validFnosCGIPathSegments(out.extraPath)) return std::nullopt;
  return out;
}

// The target's query comes first, and an identical request query is not repeated: "a=1" and "b=2"
// give "a=1&b=2".
std::string mergeFnosCGIQuery(std::string_view target, std::string_view request) {
  std::string t = trimSpace(target), q = trimSpace(request);
  if (t.empty()) return q;
  if (q.empty() || q == t) return t;
  return t + "&" + q;
}

bool fnosCGISensitiveEnvName(std::string_view name) {
  // Substring match on the upper-cased name, so "db_password_file" and "GITHUB_TOKEN" are both
  // treated as sensitive.
  std::string n = toUpper(trimSpace(name));
  for (auto w : {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "COOKIE", "CREDENTIAL", "PRIVATE_KEY", "API_KEY", "PROXY_AUTH"})
    if (contains(n, w)) return true;
  return false;
}

// Names that the app environment sets for itself are dropped from the host environment. TRIM_
// names are dropped too, except TRIM_KERNEL_VERSION, TRIM_UID and TRIM_SYS_*, which pass through.
bool fnosCGIAppScopedEnvName(std::string_view name) {
  std::string n = toUpper(trimSpace(name));
  if (n.empty()) return false;
  for (auto e : {"PWD", "HOME", "LOG_DIR", "CORE_DIR", "DATA_DIR", "CONFIG_DIR", "BACKEND_PATH", "FRONTEND_PATH"})
    if (n == e) return true;
  if (hasPrefix(n, "WIZARD_")) return true;
  if (hasPrefix(n, "TRIM_")) return !(n == "TRIM_KERNEL_VERSION" || n == "TRIM_UID" || hasPrefix(n, "TRIM_SYS_"));
  return false;
}

// "[::1]:8080" gives {"::1", "8080"} and "host:80" gives {"host", "80"}. A bare "::1" has more
// than one colon, so it stays whole with an empty port.
std::pair<std::string, std::string> splitFnosRequestHost(std::string_view hostport) {
  std::string s = trimSpace(hostport);
  if (hasPrefix(s, "[")) {
    auto close = s.find(']');
    if (close != std::string::npos) {
      std::string host = s.substr(1, close - 1);
      std::string rest = s.substr(close + 1);
      return {host, hasPrefix(rest, ":") ? rest.substr(1) : ""};
    }
  }
  auto colon = s.rfind(':');
  if (colon != std::string::npos && s.find(':') == colon) return {s.substr(0, colon), s.substr(colon + 1)};
  return {s, ""};
}

// Tries the cleaned path, then the resolved one. The first of the form "/volN/@appcenter/..." with
// at least three segments yields "/volN", e.g. "/vol1/@appcenter/app/target" gives "/vol1".
std::string fnosCGIAppDestVolume(const std::string& target) {
  std::vector<std::string> tries = {cleanPath(target)};
  if (auto r = resolveFnosPath(target)) tries.push_back(*r);
  for (const auto& t : tries) {
    auto parts = split(hasPrefix(t, "/") ? t.substr(1) : t, "/");
    if (parts.size() >= 3 && hasPrefix(parts[0], "vol") && parts[1] == "@appcenter") return "/" + parts[0];
  }
  return {};
}

void applyFnosCGIAppEnvironment(std::map<std::string, std::string>& env, std::string_view rawID,
                                std::string_view appRoot, std::string_view version) {
  std::string id = trimSpace(rawID);
  // An empty id changes nothing. With an id but no app root, only the erasures and the name,
  // status and version are applied.
  if (id.empty()) return;
  for (auto k : {"CONFIG_DIR", "CORE_DIR", "DATA_DIR", "FRONTEND_PATH", "LOG_DIR"}) env.erase(k);
  env["TRIM_APPNAME"] = id;
  env["TRIM_APP_STATUS"] = "START";
  if (auto v = trimSpace(version); !v.empty()) env["TRIM_APPVER"] = v;
  std::string root = trimSpace(appRoot);
  if (root.empty()) return;
  root = cleanPath(root);
  auto at = [&](std::string_view rel) { return cleanPath(joinPath(root, rel)); };
  env["TRIM_APPDEST"] = at("target");
  env["TRIM_PKGVAR"] = at("var");
  env["TRIM_PKGMETA"] = at("meta");
  env["TRIM_PKGETC"] = at("etc");
  env["TRIM_PKGHOME"] = at("home");
  env["TRIM_PKGTMP"] = at("tmp");
  // The share path and the data-share path both point at <root>/shares/<id>.
  env["TRIM_SHARE_DIR"] = env["TRIM_DATA_SHARE_PATHS"] = at("shares/" + id);
  env["HOME"] = at("home");
  if (auto vol = fnosCGIAppDestVolume(at("target")); !vol.empty()) env["TRIM_APPDEST_VOL"] = vol;
}

std::vector<std::string> buildFnosCGIEnv(const http::Request& r, const std::string& requestPath,
                                         const std::string& query, const CGITarget& t,
                                         const std::vector<std::string>& hostEnv) {
  std::map<std::string, std::string> env;
  bool hostPath = false;
  for (const auto& e : hostEnv) {
    auto eq = e.find('=');
    // Entries without '=' or with an empty name are skipped. hostPath is set only for a non-empty
    // PATH value.
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = e.substr(0, eq);
    if (fnosCGISensitiveEnvName(name) || fnosCGIAppScopedEnvName(name)) continue;
    env[name] = e.substr(eq + 1);
    if (name == "PATH" && eq + 1 < e.size()) hostPath = true;
  }
  // The CGI variables below are assigned after the app environment, so later assignments win; PWD,
  // for example, ends up as the script's directory.
  applyFnosCGIAppEnvironment(env, t.ID, t.AppRoot, t.Version);
  std::string scheme = proxy::publicRequestScheme(r);
  auto [serverName, serverPort] = splitFnosRequestHost(r.host);
  auto [remoteHost, remotePort] = splitFnosRequestHost(r.remoteAddr);
  env["GATEWAY_INTERFACE"] = "CGI/1.1";
  env["REQUEST_METHOD"] = r.method;
  env["REQUEST_URI"] = query.empty() ? requestPath : requestPath + "?" + query;
  env["QUERY_STRING"] = query;
  env["SCRIPT_NAME"] = trimRight(t.InternalBase, "/");
  env["SCRIPT_FILENAME"] = t.ScriptPath;
  env["PATH_INFO"] = requestPath;
  env["DOCUMENT_ROOT"] = t.DocumentRoot;
  env["SERVER_PROTOCOL"] = r.proto;
  env["SERVER_NAME"] = serverName;
  // When Host has no port, the default is taken from the public scheme: 443 for https, otherwise
  // 80.
  env["SERVER_PORT"] = !serverPort.empty() ? serverPort : (scheme == "https" ? "443" : "80");
  env["SERVER_SOFTWARE"] = "Vorna";
  env["REQUEST_SCHEME"] = scheme;
  env["REMOTE_ADDR"] = remoteHost;
  env["REMOTE_PORT"] = remotePort;
  env["REDIRECT_STATUS"] = "200";
  env["HTTP_HOST"] = r.host;
  env["PWD"] = dirName(t.ScriptPath);
  if (scheme == "https") env["HTTPS"] = "on";
  if (!hostPath) env["PATH"] = std::string(kDefaultPath);
  if (r.contentLength >= 0) env["CONTENT_LENGTH"] = std::to_string(r.contentLength);
  else if (auto cl = trimSpace(r.header.get("Content-Length")); !cl.empty()) env["CONTENT_LENGTH"] = cl;
  if (auto ct = trimSpace(r.header.get("Content-Type")); !ct.empty()) env["CONTENT_TYPE"] = ct;
  // Each remaining header becomes HTTP_<NAME> with dashes turned into underscores. Repeated values
  // are joined with ", ", except Cookie, which uses "; ".
  for (const auto& e : r.header) {
    if (equalFold(e.name, "Content-Length") || equalFold(e.name, "Content-Type") || fnosCGIHopHeader(e.name) ||
        equalFold(e.name, "Proxy"))
      continue;
    std::string name = "HTTP_" + replaceAll(toUpper(e.name), "-", "_");
    env[name] = join(e.values, equalFold(e.name, "Cookie") ? "; " : ", ");
  }
  std::vector<std::string> out;
  // The std::map yields the variables sorted by name, one "NAME=value" string each.
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

http::Handler cgiHandler(core::Host& host, std::shared_ptr<Registry> registry, std::chrono::milliseconds headerTimeout) {
  core::Host* h = &host;
  return [h, registry, headerTimeout](http::ResponseWriter& w, http::Request& r) {
    auto pub = fnosCGIPublicRequest(r);
    if (!pub) return core::plainNotFound(w);
    auto target = registry->cgiTarget(pub->id);
    // A registry validation failure is logged and answered as unavailable, not as not found.
    if (!target) {
      log::printf("fnOS CGI [{}] target validation failed: {}", pub->id, target.error().message());
      return writeFnosUnavailable(*h, w, r);
    }
    std::string internal = trimRight(target->InternalBase, "/");
    // A long-form request must name exactly the registered script base. Short-form requests skip
    // this check.
    if (!pub->publicBase.empty() && pub->publicBase != internal) return core::plainNotFound(w);

    // The request as the script sees it: without Vorna's credentials.
    http::Request clean;
    clean.method = r.method;
    clean.url = r.url;
    clean.proto = r.proto;
    clean.header = r.header;
    clean.host = r.host;
    clean.remoteAddr = r.remoteAddr;
    clean.tls = r.tls;
    clean.contentLength = r.contentLength;
    // The token is read from the original request before stripping, so that a matching query token
    // can be removed from the copy.
    std::string sessionToken = h->validSessionToken(r);
    vra::stripFnosAppRequestCookies(clean.header);
    vra::stripFnosAppSessionQueryToken(clean.url, sessionToken);
    vra::stripFnosAppSessionBearer(clean.header, [h](const std::string& tok) { return h->sessions().Valid(tok); });

    std::string requestPath = internal + pub->extraPath;
    std::string query = mergeFnosCGIQuery(target->Query, clean.url.rawQuery);
    auto env = buildFnosCGIEnv(clean, requestPath, query, *target, platform::scrubbedEnvironment());

    int in[2], out[2];
    // Both pipes are close-on-exec, so the descriptors kept in this process are not inherited by
    // other children.
    if (::pipe2(in, O_CLOEXEC) != 0) {
      log::printf("fnOS CGI [{}] stdout pipe failed: {}", pub->id, errnoText(errno));
      return writeFnosUnavailable(*h, w, r);
    }
    Fd inRead{in[0]}, inWrite{in[1]};
    if (::pipe2(out, O_CLOEXEC) != 0) {
      log::printf("fnOS CGI [{}] stdout pipe failed: {}", pub->id, errnoText(errno));
      return writeFnosUnavailable(*h, w, r);
    }
    Fd outRead{out[0]}, outWrite{out[1]};
    platform::SpawnSpec spec;
    spec.program = target->ScriptPath;
    spec.env = env;
    spec.dir = dirName(target->ScriptPath);
    spec.input = inRead.fd;
    spec.output = outWrite.fd;
    spec.errorToNull = true;
    spec.newSession = true;
    auto pid = platform::spawnProcess(spec);
    // The parent's copies of the child's ends are closed at once. Otherwise the held write end
    // would keep the output pipe from ever reaching end of file.
    inRead.reset();
    outWrite.reset();
    if (!pid) {
      log::printf("fnOS CGI [{}] start failed: {}", pub->id, pid.error().message());
      return writeFnosUnavailable(*h, w, r);
    }
    CGIProcess proc(*pid);
    // Ownership moves to the feeder, which closes the descriptor itself; clearing inWrite.fd
    // prevents a second close.
    int feedFd = inWrite.fd;
    inWrite.fd = -1;
    std::jthread feeder(feedBody, &r, feedFd);

    const Context ctx = r.ctx;
    int fd = outRead.fd;
    // The reader lambda captures this deadline by reference, so resetting it after the headers
    // leaves the body reads bounded only by the request context.
    std::optional<std::chrono::steady_clock::time_point> deadline = std::chrono::steady_clock::now() + headerTimeout;
    CGIReader reader([&](char* buf, size_t n) { return readOutput(fd, buf, n, ctx, deadline); });
    auto head = readFnosCGIHeaders(reader);
    if (!head) {
      proc.kill();
      log::printf("fnOS CGI [{}] response headers failed: {}", pub->id, head.error().message());
      return writeFnosUnavailable(*h, w, r);
    }
    deadline.reset();

    std::string adminBase = h->adminBasePath();
    bool longForm = !pub->publicBase.empty();
    // For the short form the cookie path is "/cgi/<id>/" and the Location base is "/cgi/<id>". For
    // the long form both use the public script base.
    std::string cookiePath = longForm ? pub->publicBase + "/" : "/cgi/" + pub->id + "/";
    std::string locationBase = longForm ? pub->publicBase : "/cgi/" + pub->id;
    int status = head->status;
    // RFC 3875: a Location with a path or an absolute address and no Status
    // is a redirect.
    if (status == 200 && head->header.has("Location")) {
      std::string loc = trimSpace(head->header.get("Location"));
      auto u = http::URL::parse(loc);
      if (hasPrefix(loc, "/") || (u && u->isAbs())) status = 302;
    }
    std::string page;
    bool replaced = false;
    // A JSON 401 for a client that wants HTML: up to kCGIHeaderLineLimit + 1 bytes are read so
    // that the answer can be replaced by a page. If a read fails or the rewrite declines, the
    // bytes read so far become page.
    if (status == 401 && wantsFnosErrorHTML(r) && contains(toLower(head->header.get("Content-Type")), "json")) {
      std::string prefix(kCGIHeaderLineLimit + 1, '\0');
      size_t got = 0;
      bool clean = true;
      while (got < prefix.size()) {
        auto n = reader.read(prefix.data() + got, prefix.size() - got);
        if (!n) {
          clean = false;
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      prefix.resize(got);
      if (clean && rewriteFnosUnauthorized(status, head->header, prefix, r, adminBase, page)) {
        replaced = true;
      } else {
        page = std::move(prefix);  // sent first, then the rest of the output
      }
    }
    vra::rewriteFnosScopedCookies(head->header, r, cookiePath);
    rewriteFnosCGILocation(head->header, r, locationBase, target->InternalBase);
    proxy::removeFrameBlockers(head->header);
    copyFnosCGIHeaders(w.header(), head->header);
    w.writeHeader(status);
    bool ok = true;
    // Each chunk is written and flushed, so script output reaches the client as it arrives.
    if (!page.empty()) ok = w.write(page) && w.flush();
    // A replaced answer ignores the rest of the script's output, and the script is killed.
    if (replaced) {
      proc.kill();
      return;
    }
    std::string buf(32 << 10, '\0');
    while (ok) {
      auto n = reader.read(buf.data(), buf.size());
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      ok = w.write(std::string_view(buf.data(), *n)) && w.flush();
    }
    // A read error or a failed client write kills the script and aborts the response instead of
    // ending it normally.
    if (!ok) {
      proc.kill();
      log::printf("fnOS CGI [{}] response copy failed", pub->id);
      w.abort();
      return;
    }
    // The -1 from a client leaving and a clean exit status of 0 are both excluded by st > 0, so
    // only a non-zero exit or a death by signal is logged.
    int st = proc.wait(ctx);
    if (st > 0 && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))
      log::printf("fnOS CGI [{}] exited with error: status {}", pub->id, st);
  };
}

}  // namespace vorna::fnos
