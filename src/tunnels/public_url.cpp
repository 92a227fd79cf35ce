/*
 * Finds the public address that a cloudflared instance announced in its guard.log since it last
 * started. markCloudflareLogStart stores the log's current size in an offset file beside the log.
 * cloudflareActivePublicURL reads only the text after that offset, capped to the last
 * kPublicURLSearchBytes, and returns the newest matching hostname or quick-tunnel URL.
 * restoreCloudflareLogOffset writes back an earlier offset or deletes the file. Each instance
 * folder is dataDir/<safe runtime key>, and a blank key means cloudflared.
 */
#include "tunnels/public_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/file.h"
#include "base/strings.h"
#include "http/url.h"
#include "tunnels/cloudflare_config.h"

namespace vorna::tunnels {

namespace {

std::string keyOrDefault(std::string_view key) {
  std::string k = trimSpace(key);
  return k.empty() ? "cloudflared" : k;
}

std::string instanceFolder(const std::string& dataDir, std::string_view key) {
  return joinPath(dataDir, safePathComponent(keyOrDefault(key)));
}

// Escapes every dot with a backslash so the domain matches literally in the regex, so "a.b.com"
// becomes "a\.b\.com".
std::string escapeDomain(std::string_view d) {
  std::string out;
  for (char c : d) {
    if (c == '.') out += "\\";
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string cloudflareLogOffsetPath(const std::string& dataDir, std::string_view runtimeKey) {
  return joinPath(instanceFolder(dataDir, runtimeKey), "cloudflare-public-url.offset");
}

std::optional<int64_t> readCloudflareLogOffset(const std::string& dataDir, std::string_view runtimeKey) {
  auto text = readFile(cloudflareLogOffsetPath(dataDir, runtimeKey));
  if (!text) return std::nullopt;
  std::string t = trimSpace(*text);
  // At most 18 digits keeps the value below 10^18 and inside int64_t, so the loop cannot overflow;
  // a sign or any other non-digit gives nullopt.
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Status writeCloudflareLogOffset(const std::string& dataDir, int64_t offset, std::string_view runtimeKey) {
  // Negative offsets are stored as 0, followed by a newline that the reader trims.
  return writeTunnelConfigFile(cloudflareLogOffsetPath(dataDir, runtimeKey),
                               std::to_string(std::max<int64_t>(offset, 0)) + "\n");
}

Status markCloudflareLogStart(const std::string& dataDir, std::string_view runtimeKey) {
  struct stat st{};
  int64_t size = 0;
  std::string log = joinPath(instanceFolder(dataDir, runtimeKey), "guard.log");
  // A missing log gives a start offset of 0; other stat failures are returned.
  if (::stat(log.c_str(), &st) == 0)
    size = st.st_size;
  else if (errno != ENOENT)
    return fail(sysError("stat " + log));
  return writeCloudflareLogOffset(dataDir, size, runtimeKey);
}

Status restoreCloudflareLogOffset(const std::string& dataDir, std::optional<int64_t> offset,
                                  std::string_view runtimeKey) {
  // With nullopt the offset file is removed, after which readers use offset 0; an already missing
  // file is not an error.
  if (offset) return writeCloudflareLogOffset(dataDir, *offset, runtimeKey);
  std::string p = cloudflareLogOffsetPath(dataDir, runtimeKey);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + p));
  return {};
}

Result<std::string> normalizeCloudflarePublicURL(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return std::string();
  if (t.find("://") == std::string::npos) t = "https://" + t;
  auto u = http::URL::parse(t);
  if (!u || u->host.empty() || !u->user.empty()) return fail("Cloudflare tunnel public URL is invalid");
  std::string scheme = toLower(u->scheme);
  if (scheme != "http" && scheme != "https") return fail("Cloudflare tunnel public URL must use http or https");
  u->scheme = scheme;
  u->host = toLower(u->host);
  u->fragment.clear();
  std::string out = u->string();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string cloudflareActivePublicURL(const std::string& dataDir, const TunnelRecord& r, std::string_view quickDomain) {
  std::string key = tunnelRuntimeKey(r.name, r.instanceID);
  // A missing or unreadable offset searches the whole log within the byte cap.
  int64_t offset = readCloudflareLogOffset(dataDir, key).value_or(0);
  auto text = tailFileFromOffset(joinPath(instanceFolder(dataDir, key), "guard.log"), offset, kPublicURLSearchBytes);
  if (!text || text->empty()) return "";
  std::string pattern;
  // Allows backslashes before the quotes, so both raw and escaped JSON in log lines match; the
  // capture is a bare host that normalization gives https.
  if (r.cloudflareMode == "named")
    pattern = R"((?i)hostname\\*"\s*:\s*\\*"([a-z0-9][a-z0-9.-]*\.[a-z0-9-]+))";
  else if (r.cloudflareMode == "quick")
    pattern = "((?i)https://[a-z0-9][a-z0-9.-]*\\." + escapeDomain(quickDomain) + "(?::[0-9]+)?)";
  else
    return "";
  RE2 re(pattern);
  // An invalid pattern yields no address rather than an error.
  if (!re.ok()) return "";
  std::vector<std::string> found;
  re2::StringPiece input(*text);
  std::string m;
  while (RE2::FindAndConsume(&input, re, &m)) found.push_back(m);
  // Walks the matches from the end so that the most recently logged address wins.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    auto n = normalizeCloudflarePublicURL(*it);
    if (n && !n->empty()) return *n;
  }
  return "";
}

Result<std::string> tailFileFromOffset(const std::string& path, int64_t offset, int64_t maxLen) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return fail(sysError("open " + path));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    Error e = sysError("stat " + path);
    ::close(fd);
    return fail(e);
  }
  int64_t size = st.st_size;
  if (offset < 0 || offset > size) offset = 0;
  // With size 1000 and offset 100, a maxLen of 262144 reads bytes 100 to 999, while a maxLen of
  // 500 moves the start to 500 and reads only the last 500.
  if (maxLen > 0 && maxLen < size - offset) offset = size - maxLen;
  std::string out(size_t(size - offset), '\0');
  size_t got = 0;
  // Loops over short reads and retries on EINTR; a zero read, from a file that shrank, ends early
  // and the buffer is cut to what was read.
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(offset + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("read " + path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

}  // namespace vorna::tunnels
