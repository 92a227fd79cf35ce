/*
 * Identifies which installed application owns a listening service and copies that application's
 * icon into the icon cache under the caller's key. resolve gathers candidates from every
 * registered provider, with IDs and names trimmed and the provider's registered name stamped on
 * each. matchSystemPortIconIdentity then compares the target's PID, port, image, container name
 * and process name against them, using the normalized aliases built by the free functions here.
 * For the one winner, the provider's icon path is read under size and file-type limits, validated,
 * and passed to the cache's save callback. Every resolve, successful or not, reports exactly once
 * through the record callback.
 */
#include "system/port_identity.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"
#include "docker/image_ref.h"
#include "icons/icon_cache.h"
#include "icons/icon_data.h"

namespace vorna::system {
namespace {

// Upper bound in bytes (2 MiB) for an icon file, checked both against the lstat size and against
// the bytes actually read.
constexpr int64_t kIdentityIconMax = 2097152;

// Shells, interpreters, init systems and container plumbing that host many different applications.
// A process name in this set proves nothing, so systemPortIconProcessIdentityAlias returns no
// alias for it.
const std::set<std::string>& identityGenericProcessNames() {
  static const std::set<std::string> names = {
      "bash", "busybox", "conmon", "containerd", "cron", "crond", "dash", "docker", "docker-proxy", "dockerd",
      "dotnet", "dumb-init", "init", "java", "javaw", "mono", "node", "nodejs", "perl", "php",
      "php-fpm", "podman", "python", "python2", "python3", "runc", "runsv", "runsvdir", "ruby", "s6-svscan",
      "sh", "sshd", "su", "sudo", "supervisord", "systemd", "tini", "zsh"};
  return names;
}

// Built once on first use and shared by every later call. If newlocale fails it stays 0, and
// normalizeSystemPortIconIdentityAlias then drops every non-ASCII character instead of classifying
// it.
locale_t identityUnicodeLocale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its range. For example, U+00E9 (é) gives
// 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void identityAppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A candidate fits when either its ID or its Name normalizes to a non-empty alias contained in the
// set. An empty result is skipped so that a blank name can never match.
bool identityMatchesAliases(const std::set<std::string>& aliases, const PortIconIdentityCandidate& c) {
  for (const auto& text : {c.ID, c.Name}) {
    std::string a = normalizeSystemPortIconIdentityAlias(text);
    if (!a.empty() && aliases.count(a)) return true;
  }
  return false;
}

}  // namespace

// Keeps only letters and digits, lowercased, so that spacing and punctuation variants compare
// equal. ASCII is handled by hand. Other characters go through the C.UTF-8 locale's iswalnum and
// towlower, and are then re-encoded. Example: " My_App-2 " → "myapp2".
std::string normalizeSystemPortIconIdentityAlias(std::string_view text) {
  std::string t = trimSpace(text), out;
  locale_t loc = identityUnicodeLocale();
  for (size_t i = 0; i < t.size();) {
    char32_t c = decodeRune(t, i);
    if (c < 0x80) {
      char ch = static_cast<char>(c);
      if (ch >= 'A' && ch <= 'Z') out.push_back(static_cast<char>(ch - 'A' + 'a'));
      else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out.push_back(ch);
      continue;
    }
    // U+FFFD, non-alphanumeric characters, and everything non-ASCII when no locale is available
    // are dropped rather than copied.
    if (c == 0xFFFD || !loc || !::iswalnum_l(static_cast<wint_t>(c), loc)) continue;
    identityAppendUTF8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)));
  }
  return out;
}

// Yields up to three kinds of alias from a Docker image reference: its display form, the whole
// repository, and each path segment of the repository except "library". Example from the tests:
// "team/app:1" → {"teamapp", "team", "app"}. Blank or unparsable references yield an empty set.
std::set<std::string> systemPortIconImageIdentityAliases(std::string_view image) {
  std::set<std::string> out;
  if (trimSpace(image).empty()) return out;
  auto ref = docker::parseDockerImageReference(image);
  if (!ref) return out;
  auto add = [&](std::string_view s) {
    std::string a = normalizeSystemPortIconIdentityAlias(s);
    if (!a.empty()) out.insert(a);
  };
  add(ref->Display);
  add(ref->Repository);
  // "library" is only the default namespace, and as a segment alias it would match unrelated
  // candidates. The whole repository still keeps it, as in "librarynginx".
  for (const auto& part : split(ref->Repository, "/"))
    if (!equalFold(trimSpace(part), "library")) add(part);
  return out;
}

// Leading and trailing slashes are removed, since container names can be reported as "/name". The
// whole name then becomes an alias. When the name ends in digits preceded by '-', '.' or '_', the
// stem is added too: "/jellyfin-2" → {"jellyfin2", "jellyfin"}.
std::set<std::string> systemPortIconContainerNameIdentityAliases(std::string_view nameIn) {
  std::set<std::string> out;
  std::string name = trimSpace(nameIn);
  while (!name.empty() && name.front() == '/') name.erase(name.begin());
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) return out;
  auto add = [&](std::string_view s) {
    std::string a = normalizeSystemPortIconIdentityAlias(s);
    if (!a.empty()) out.insert(a);
  };
  add(name);
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') end--;
  // The digits need a separator before them and at least one character before that separator. So
  // "web3" keeps only "web3", and a name like "-5" ends with an empty stem, which add ignores.
  if (end < name.size() && end > 0 && (name[end - 1] == '-' || name[end - 1] == '.' || name[end - 1] == '_')) {
    std::string base = name.substr(0, end);
    while (!base.empty() && (base.back() == '-' || base.back() == '_' || base.back() == '.')) base.pop_back();
    add(base);
  }
  return out;
}

// Reduces a process path to a lowercased base name, with backslashes also treated as separators
// and a trailing ".exe" removed. Example: "/opt/Jellyfin/jellyfin.exe" → "jellyfin". The
// generic-name check runs on the stripped name, before normalization.
std::optional<std::string> systemPortIconProcessIdentityAlias(std::string_view processName) {
  std::string p = trimSpace(processName);
  if (p.empty()) return std::nullopt;
  auto slash = p.find_last_of("/\\");
  if (slash != std::string::npos) p = p.substr(slash + 1);
  p = toLower(p);
  // The size > 4 test keeps a name that is exactly ".exe" unchanged instead of emptying it.
  if (p.size() > 4 && p.compare(p.size() - 4, 4, ".exe") == 0) p.resize(p.size() - 4);
  if (identityGenericProcessNames().count(p)) return std::nullopt;
  std::string a = normalizeSystemPortIconIdentityAlias(p);
  if (a.empty()) return std::nullopt;
  return a;
}

// Only the stages whose target field is set are run, in the order PID, port, image aliases,
// container-name aliases. The first stage with exactly one hit decides. A stage with two or more
// hits ends the whole match with no result, even if later evidence would single out one candidate.
// The process-name stage runs last, and only a unique hit there counts.
std::optional<PortIconIdentityCandidate> matchSystemPortIconIdentity(
    const std::vector<PortIconIdentityCandidate>& candidates, const docker::PortIconTarget& t) {
  // Stages 1-4: none passes on, one decides, several end the match.
  enum class Step { kNext, kFound, kAmbiguous };
  std::optional<PortIconIdentityCandidate> found;
  // Shared by every stage. It writes the single hit into found, which the caller returns on
  // kFound.
  auto stage = [&](const std::function<bool(const PortIconIdentityCandidate&)>& fits) {
    std::vector<const PortIconIdentityCandidate*> hits;
    for (const auto& c : candidates)
      if (fits(c)) hits.push_back(&c);
    if (hits.empty()) return Step::kNext;
    if (hits.size() > 1) return Step::kAmbiguous;
    found = *hits.front();
    return Step::kFound;
  };
  std::vector<std::function<Step()>> stages;
  if (t.PID > 0) stages.push_back([&] { return stage([&](const auto& c) { return c.PID == t.PID; }); });
  if (t.Port > 0)
    stages.push_back([&] {
      return stage([&](const auto& c) { return std::find(c.Ports.begin(), c.Ports.end(), t.Port) != c.Ports.end(); });
    });
  auto image = systemPortIconImageIdentityAliases(t.ContainerImage);
  // The stage lambdas capture image and container by reference. Both locals outlive the loop that
  // runs the stages.
  if (!image.empty()) stages.push_back([&] { return stage([&](const auto& c) { return identityMatchesAliases(image, c); }); });
  auto container = systemPortIconContainerNameIdentityAliases(t.ContainerName);
  if (!container.empty())
    stages.push_back([&] { return stage([&](const auto& c) { return identityMatchesAliases(container, c); }); });
  for (const auto& s : stages) {
    Step step = s();
    if (step == Step::kFound) return found;
    if (step == Step::kAmbiguous) return std::nullopt;
  }
  if (auto alias = systemPortIconProcessIdentityAlias(t.ProcessName)) {
    std::set<std::string> one{*alias};
    // Here an ambiguous result and no hit both lead to nullopt, so only kFound needs checking.
    if (stage([&](const auto& c) { return identityMatchesAliases(one, c); }) == Step::kFound) return found;
  }
  return std::nullopt;
}

// Reads one icon file into memory. An empty path, a non-regular file (symlinks included, since
// lstat does not follow them), a size outside 1..kIdentityIconMax, and any open or read error each
// return a failure.
Result<std::string> readSystemPortIconIdentityFile(const std::string& pathIn) {
  std::string path = trimSpace(pathIn);
  if (path.empty()) return fail("icon path is empty");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("stat " + path));
  if (!S_ISREG(st.st_mode)) return fail("icon is not a regular file");
  if (st.st_size < 1 || st.st_size > kIdentityIconMax) return fail("icon is empty or too large");
  // O_NOFOLLOW rejects a symlink put in place after the lstat check. O_NONBLOCK keeps open from
  // blocking if a FIFO was put there instead.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open " + path));
  std::string data;
  // The buffer is one byte larger than the limit, so a file that grew after lstat reads past the
  // limit and is rejected by the final check.
  data.resize(kIdentityIconMax + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  if (got < 1 || static_cast<int64_t>(got) > kIdentityIconMax) return fail("icon is empty or too large");
  return data;
}

// The save and record callbacks are kept for every later resolve. Either may be empty.
PortIconIdentity::PortIconIdentity(PortIconIdentityCache cache) : cache_(std::move(cache)) {}

void PortIconIdentity::addProvider(std::string provider, std::shared_ptr<PortIconIdentityProvider> p) {
  // A null provider is ignored. Registering the same name twice keeps both entries.
  if (p) providers_.emplace_back(std::move(provider), std::move(p));
}

// Candidates with a blank ID are dropped, because the ID is what iconPath is later asked for.
// Provider is overwritten with the registration name, whatever the provider set.
std::vector<PortIconIdentityCandidate> PortIconIdentity::candidates() const {
  std::vector<PortIconIdentityCandidate> out;
  for (const auto& [name, p] : providers_) {
    for (auto c : p->candidates()) {
      c.ID = trimSpace(c.ID);
      if (c.ID.empty()) continue;
      c.Provider = name;
      c.Name = trimSpace(c.Name);
      c.Runtime = trimSpace(c.Runtime);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// On success, Asset holds the cache reference, Error is empty, and the failure class passed to
// record is "". On any failure, Error and a failure class are set. Source is filled as soon as a
// match exists, so icon failures still report "container" or "process".
docker::DockerIconResult PortIconIdentity::resolve(const Context& ctx, const docker::PortIconTarget& target,
                                                   const std::string& key, const std::string& protocol) {
  auto start = std::chrono::steady_clock::now();
  docker::DockerIconResult r;
  r.URL = trimSpace(key);
  std::string failure;
  // Error and class are only written while no asset is set. record, when present, is called
  // exactly once per resolve, with the time since start.
  auto finish = [&](std::string cls, std::string error) {
    if (r.Asset.empty()) {
      failure = std::move(cls);
      r.Error = error.empty() ? "no matching local application icon" : std::move(error);
    }
    if (cache_.record) cache_.record(r.URL, r, failure, std::chrono::steady_clock::now() - start);
    return r;
  };
  // A context that is already done returns before any provider is queried.
  if (ctx.done()) return finish("timeout", ctx.err() ? ctx.err()->message() : Context::kDeadlineExceeded);
  auto match = matchSystemPortIconIdentity(candidates(), target);
  if (!match) return finish("identity_no_match", "no matching local application icon");
  // "container" applies only to a candidate from the provider registered as "vra" whose runtime is
  // "docker". Everything else is reported as "process".
  r.Source = match->Provider == "vra" && match->Runtime == "docker" ? "container" : "process";
  std::shared_ptr<PortIconIdentityProvider> provider;
  for (const auto& [name, p] : providers_)
    if (name == match->Provider) provider = p;
  if (!provider) return finish("identity_icon_unavailable", "application icon is unavailable");
  auto path = provider->iconPath(match->ID);
  if (!path) return finish("identity_icon_unavailable", "application icon is unavailable");
  auto bytes = readSystemPortIconIdentityFile(*path);
  if (!bytes) return finish("identity_icon_unavailable", "application icon is unavailable");
  auto valid = icons::validateIconData(*bytes);
  if (!valid) return finish("identity_icon_unavailable", "application icon is invalid");
  // Saving needs both a save callback and a non-empty key, because the trimmed key is the cache
  // key.
  if (!cache_.save || r.URL.empty()) return finish("identity_icon_unavailable", "icon cache is unavailable");
  // The normalized protocol is both stored in the result and handed to save. The tests show
  // "HTTPS" becoming "https".
  r.Protocol = icons::normalizeIconProtocol(protocol);
  auto ref = cache_.save(r.URL, valid->extension, valid->data, r.Protocol);
  if (!ref) return finish("identity_icon_unavailable", "application icon could not be cached");
  r.Asset = *ref;
  return finish("", "");
}

}  // namespace vorna::system
