/*
 * Reads, edits and writes the Docker daemon's JSON configuration file, changing only the
 * registry-mirrors list and the proxies object and carrying other keys through. A write re-reads
 * the file, applies a DaemonConfigChange, normalizes mirrors, proxy URLs and exceptions, restores
 * masked passwords from the stored values, and replaces the file. dockerDaemonProxyForRequest
 * reads the same file to pick a proxy for one URL, falling back to the environment. The restart
 * half runs service-manager candidates in order and maps failures to user messages.
 */
#include "docker/daemon_config.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/net_address.h"
#include "base/strings.h"
#include "docker/errors.h"
#include "http/client.h"
#include "http/url.h"
#include "platform/command.h"

namespace vorna::docker {
namespace {

constexpr const char* kMirrorsKey = "registry-mirrors";
constexpr const char* kProxiesKey = "proxies";
constexpr const char* kHTTPProxyKey = "http-proxy";
constexpr const char* kHTTPSProxyKey = "https-proxy";
constexpr const char* kNoProxyKey = "no-proxy";

// Absent or non-string values read as empty, so a mistyped entry looks like a missing one.
std::string trimmedText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return trimSpace(it->get_ref<const std::string&>());
}

// "addr/bits" holding `ip`; nullopt when `entry` is no address block.
std::optional<bool> cidrContains(std::string_view entry, std::string_view host) {
  // Without a slash the entry is no block; nullopt lets the caller try it as a name.
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = IPAddress::parse(entry.substr(0, slash));
  std::string_view bitsText = entry.substr(slash + 1);
  if (!net || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 network written without ':' allows 32 bits; IPv6, or IPv4 written in IPv6 form, allows
  // 128.
  int maxBits = net->v4 && entry.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  if (bits > maxBits) return std::nullopt;
  auto ip = IPAddress::parse(host);
  // A host that is no address, or one of the other family, is outside the block and is not retried
  // as a name.
  if (!ip || ip->v4 != net->v4) return false;
  // IPv4 sits in bytes 0..3 of both.
  if (net->v4 && maxBits == 128) bits = std::max(0, bits - 96);
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net->bytes[byte] >> bit) & 1) != ((ip->bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// The name an exception entry stands for (see dockerNoProxyMatches).
std::string noProxyName(std::string entry) {
  // Bracketed IPv6 keeps the inside of the brackets, and a pair that splitHostPort accepts keeps
  // its host. Otherwise a single colon followed only by digits is cut off as a port, and a bare
  // IPv6 address stays whole.
  std::string name;
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    name = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
  } else if (auto hp = splitHostPort(entry)) {
    name = hp->host;
  } else {
    size_t colon = entry.find(':');
    bool onlyColon = colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos;
    std::string_view after = std::string_view(entry).substr(colon == std::string::npos ? 0 : colon + 1);
    bool digits = onlyColon && !after.empty() && std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
    name = digits ? entry.substr(0, colon) : entry;
  }
  name = trimSpace(name);
  // A trailing dot, then a leading '*.' or '.', is removed, so '*.example.com', '.example.com' and
  // 'example.com.' all reduce to 'example.com'.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (hasPrefix(name, "*.")) name = name.substr(1);
  if (hasPrefix(name, ".")) name = name.substr(1);
  return name;
}

// The stored value when `submitted` is what a reply showed for it.
std::string keepMasked(const std::string& submitted, const std::string& stored) {
  // With nothing stored, or no mask in the submission, the value is taken as typed.
  if (stored.empty() || submitted.find(kMaskedPassword) == std::string::npos) return submitted;
  std::string s = trimSpace(submitted);
  // Checked as typed and again after normalization, so a masked value sent without its scheme
  // still matches.
  if (s == maskProxyURL(stored)) return stored;
  if (auto n = normalizeDockerProxyURL(s); n && *n == maskProxyURL(stored)) return stored;
  return submitted;
}

}  // namespace

std::string dockerDaemonConfigPath(std::string_view configured) {
  std::string p = trimSpace(configured);
  return p.empty() ? std::string(kDefaultDaemonConfigPath) : p;
}

Result<DaemonConfig> readDockerDaemonConfig(const std::string& path) {
  DaemonConfig out;
  out.path = path;
  auto text = readFile(path);
  if (!text) {
    // A missing file is an empty configuration with exists false; every other read error passes
    // through.
    if (text.error().sysErrno() == ENOENT) return out;
    return fail(text.error());
  }
  // exists is set before parsing, so a blank or null file reports an existing, empty object.
  out.exists = true;
  if (trimSpace(*text).empty()) return out;
  auto parsed = parseJSON(*text);
  if (!parsed) return fail(Error(parsed.error().message(), kJSONSyntaxKind));
  if (parsed->is_null()) return out;
  if (!parsed->is_object())
    return fail(Error("json: cannot unmarshal " + jsonTypeName(*parsed) + " into daemon configuration", kJSONSyntaxKind));
  out.config = std::move(*parsed);
  return out;
}

std::vector<std::string> dockerDaemonMirrors(const Json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find(kMirrorsKey);
  if (it == config.end()) return out;
  // A string or an array is read, skipping blanks and non-strings; order and duplicates are kept.
  if (it->is_string()) {
    std::string v = trimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) out.push_back(std::move(v));
  } else if (it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      std::string t = trimSpace(v.get_ref<const std::string&>());
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<std::string> normalizeDockerMirrors(const std::vector<std::string>& mirrors) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The first copy of each trimmed mirror wins; the comparison is exact, so case differences stay
  // distinct.
  for (const auto& m : mirrors) {
    std::string t = trimSpace(m);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

DaemonProxies dockerDaemonProxyConfig(const Json& config) {
  DaemonProxies p;
  if (!config.is_object()) return p;
  auto it = config.find(kProxiesKey);
  if (it == config.end() || !it->is_object()) return p;
  p.httpProxy = trimmedText(*it, kHTTPProxyKey);
  p.httpsProxy = trimmedText(*it, kHTTPSProxyKey);
  p.noProxy = trimmedText(*it, kNoProxyKey);
  return p;
}

Result<std::string> normalizeDockerProxyURL(std::string_view raw) {
  std::string text = trimSpace(raw);
  // Blank input is a valid empty result, which the writer treats as removing the key.
  if (text.empty()) return std::string();
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = http::URL::parse(text);
  if (!u) return fail("代理地址格式无效");
  u->scheme = toLower(u->scheme);
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" && u->scheme != "socks5h")
    return fail("代理地址仅支持 http、https、socks5 或 socks5h");
  if (u->hostname().empty()) return fail("代理地址缺少主机名");
  return u->string();
}

std::string normalizeDockerNoProxy(std::string_view raw) {
  std::string text(raw);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Full-width commas and semicolons become ASCII commas before splitting.
    if (text.compare(i, 3, "，") == 0) {
      out += ',';
      i += 3;
      continue;
    }
    out += text[i] == ';' ? ',' : text[i];
    ++i;
  }
  std::vector<std::string> pieces;
  std::set<std::string> seen;
  std::string cur;
  // Entries end at commas and white space and are de-duplicated case-insensitively, keeping the
  // first spelling: 'a.com;A.COM  b.com' becomes 'a.com, b.com'.
  auto flush = [&] {
    std::string t = trimSpace(cur);
    cur.clear();
    if (t.empty() || !seen.insert(toLower(t)).second) return;
    pieces.push_back(std::move(t));
  };
  for (char c : out) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') flush();
    else cur += c;
  }
  flush();
  return join(pieces, ", ");
}

bool dockerNoProxyMatches(std::string_view noProxy, std::string_view rawHost) {
  std::string host = trimSpace(rawHost);
  // One trailing dot is dropped and the host is lowercased; an empty host matches nothing.
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = toLower(host);
  if (host.empty()) return false;
  // '*' matches everything and an address block decides by containment alone. A name matches
  // itself or any subdomain: 'example.com' matches 'api.example.com' but not 'badexample.com'.
  for (const auto& piece : split(noProxy, ",")) {
    std::string entry = toLower(trimSpace(piece));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto inBlock = cidrContains(entry, host)) {
      if (*inBlock) return true;
      continue;
    }
    std::string name = noProxyName(entry);
    if (name.empty()) continue;
    if (host == name || (host.size() > name.size() && hasSuffix(host, "." + name))) return true;
  }
  return false;
}

std::string maskProxyURL(std::string_view url) {
  std::string text(url);
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  size_t authStart = scheme + 3;
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = text.size();
  size_t at = text.rfind('@', authEnd - 1);
  if (at == std::string::npos || at < authStart) return text;
  size_t colon = text.find(':', authStart);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + std::string(kMaskedPassword) + text.substr(at);
}

std::string serializeDaemonConfig(const Json& config) { return dumpIndent(sortedKeys(config)) + "\n"; }

Status writeDockerDaemonConfig(const std::string& path, const DaemonConfigChange& change) {
  // Only the keys the change names are altered; a failed read aborts the write.
  auto current = readDockerDaemonConfig(path);
  if (!current) return fail(current.error());
  Json cfg = std::move(current->config);
  // A given mirrors list, even an empty one, replaces the stored one and is written as an array.
  if (change.mirrors) {
    Json list = Json::array();
    for (auto& m : normalizeDockerMirrors(*change.mirrors)) list.push_back(std::move(m));
    cfg[kMirrorsKey] = std::move(list);
  }
  if (change.httpProxy || change.httpsProxy || change.noProxy) {
    Json proxies = Json::object();
    // Starts from the stored proxies object so any other keys inside it survive.
    if (auto it = cfg.find(kProxiesKey); it != cfg.end() && it->is_object()) proxies = *it;
    DaemonProxies stored = dockerDaemonProxyConfig(cfg);
    auto setProxy = [&](const std::optional<std::string>& value, const char* key, const std::string& storedValue,
                        const char* label) -> Status {
      // An absent field keeps the stored value; a value that normalizes to empty removes the key.
      if (!value) return {};
      auto n = normalizeDockerProxyURL(keepMasked(*value, storedValue));
      if (!n) return fail(Error(std::string(label) + " 代理地址无效：" + n.error().message(), kDaemonConfigValidationKind));
      if (n->empty()) proxies.erase(key);
      else proxies[key] = *n;
      return {};
    };
    // A rejected proxy returns before the write, so the file is untouched; HTTP is checked before
    // HTTPS.
    if (auto st = setProxy(change.httpProxy, kHTTPProxyKey, stored.httpProxy, "HTTP"); !st) return st;
    if (auto st = setProxy(change.httpsProxy, kHTTPSProxyKey, stored.httpsProxy, "HTTPS"); !st) return st;
    if (change.noProxy) {
      std::string n = normalizeDockerNoProxy(*change.noProxy);
      if (n.empty()) proxies.erase(kNoProxyKey);
      else proxies[kNoProxyKey] = n;
    }
    if (proxies.empty()) cfg.erase(kProxiesKey);
    else cfg[kProxiesKey] = std::move(proxies);
  }
  return writeFileAtomic(path, serializeDaemonConfig(cfg), AtomicWriteOptions{0644, true, true});
}

Result<std::string> dockerDaemonProxyForRequest(const std::string& path, const std::string& url) {
  auto fromEnvironment = [&]() -> Result<std::string> { return http::ProxyEnvironment::fromEnvironment().proxyFor(url); };
  if (url.empty()) return std::string();
  auto u = http::URL::parse(url);
  if (!u) return std::string();
  auto cfg = readDockerDaemonConfig(path);
  if (!cfg) return fromEnvironment();
  DaemonProxies p = dockerDaemonProxyConfig(cfg->config);
  // An exception match means a direct connection, even when the environment names a proxy.
  if (!p.noProxy.empty() && dockerNoProxyMatches(p.noProxy, u->hostname())) return std::string();
  std::string chosen;
  // https prefers the HTTPS proxy and every other scheme the HTTP proxy, each falling back to the
  // other.
  if (u->scheme == "https") chosen = !p.httpsProxy.empty() ? p.httpsProxy : p.httpProxy;
  else chosen = !p.httpProxy.empty() ? p.httpProxy : p.httpsProxy;
  if (!chosen.empty()) {
    // A stored value that no longer normalizes, or is empty after normalizing, leaves the choice
    // to the environment.
    auto n = normalizeDockerProxyURL(chosen);
    if (n && !n->empty() && http::URL::parse(*n)) return *n;
  }
  return fromEnvironment();
}

std::vector<ServiceRestartCommand> dockerServiceRestartCandidates(const ProgramSearch& search) {
  struct Candidate {
    const char* program;
    std::vector<std::string> args;
  };
  const Candidate table[] = {
      {"systemctl", {"restart", "docker"}},
      {"service", {"docker", "restart"}},
      {"/etc/init.d/docker", {"restart"}},
  };
  std::vector<ServiceRestartCommand> out;
  for (const auto& c : table) {
    auto found = search(c.program);
    if (!found || trimSpace(*found).empty()) continue;
    out.push_back({*found, c.args});
  }
  return out;
}

std::expected<std::string, RestartFailure> runDockerServiceRestart(const Context& ctx,
                                                                   const std::vector<ServiceRestartCommand>& commands) {
  if (commands.empty()) return std::unexpected(RestartFailure{Error("未找到可用的 Docker 服务管理命令"), ""});
  std::vector<std::string> outputs;
  Error last("");
  for (const auto& c : commands) {
    platform::CommandSpec spec;
    spec.program = c.path;
    spec.args = c.args;
    spec.maxOutput = 64 << 10;
    platform::CommandOutput out;
    auto st = platform::runCommand(ctx, spec, out);
    std::string text = trimSpace(out.output);
    // The first success returns its trimmed output, and later candidates are not run.
    if (st) return text;
    last = st.error();
    if (!text.empty()) outputs.push_back(text);
    // A permission denial stops the loop; the failure keeps every non-empty output.
    if (dockerRestartPermissionDenied(last, text)) break;
  }
  return std::unexpected(RestartFailure{last, join(outputs, "\n")});
}

namespace {
std::string restartText(const Error& err, std::string_view output) {
  return toLower(trimSpace(std::string(output) + " " + err.message()));
}
}  // namespace

bool dockerRestartPermissionDenied(const Error& err, std::string_view output) {
  if (err.sysErrno() == EACCES || err.sysErrno() == EPERM) return true;
  std::string t = restartText(err, output);
  for (const char* s : {"permission denied", "access is denied", "authentication is required",
                        "interactive authentication required"})
    if (contains(t, s)) return true;
  return false;
}

std::string dockerRestartFriendlyError(const Error& err, std::string_view output) {
  // Checked in order: deadline or cancel, permission denial, a missing service unit, then a
  // missing program; the first match picks the message.
  if (err.is(platform::kErrCommandDeadline) || err.is(platform::kErrCommandCanceled))
    return "重启 Docker 服务超时，请检查宿主机 Docker 服务状态。";
  if (dockerRestartPermissionDenied(err, output))
    return "权限不足，无法重启 Docker 服务。请确保运行 Vorna 的用户具有管理 Docker 服务的权限。";
  std::string t = restartText(err, output);
  if (contains(t, "docker.service not found") || contains(t, "unrecognized service"))
    return "未找到 Docker 服务单元，请确认 Docker 服务已安装并由宿主机服务管理器管理。";
  if (err.is(platform::kErrProgramNotFound) || contains(t, "executable file not found"))
    return "未找到可用的 Docker 服务管理命令，请在宿主机手动重启 Docker 服务。";
  // Only the unmatched case is logged, with the combined text passed through
  // sanitizeDockerLogText.
  logDockerError("重启 Docker 服务", "", sanitizeDockerLogText(trimSpace(std::string(output) + " " + err.message())));
  return "重启 Docker 服务失败，请检查宿主机 Docker 服务管理方式和后台日志。";
}

}  // namespace vorna::docker
