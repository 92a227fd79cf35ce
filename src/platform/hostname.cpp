/*
 * Checks that a host name is one label and applies it. With the systemd marker path present it
 * runs hostnamectl; otherwise it calls sethostname and rewrites the host-name file. Both paths
 * work under one deadline context derived from the caller's. Failures that mean missing privilege
 * get the kErrHostnamePermission kind, so callers can tell them apart.
 */
#include "platform/hostname.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/strings.h"
#include "platform/command.h"

namespace vorna::platform {
namespace {

Error hostnamePermission(std::string detail) {
  return Error("hostname change requires elevated permission" + (detail.empty() ? "" : ": " + detail),
               kErrHostnamePermission);
}

// The host-name file: atomically replaced, or rewritten in place when it is a
// mount point of its own (renaming over a mount point fails with EBUSY).
Status writeHostnameFile(const std::string& path, const std::string& name) {
  // A new file gets 0644; an existing one keeps its permission bits, and 07777 drops the file-type
  // bits.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string data = name + "\n";
  auto s = writeFileAtomic(path, data, {.mode = mode, .sync = true, .createParents = false});
  // Only EBUSY or EXDEV from the atomic writer falls back to an in-place write; success and every
  // other error return unchanged.
  if (s || (s.error().sysErrno() != EBUSY && s.error().sysErrno() != EXDEV)) return s;
  return writeFile(path, data, mode);
}

}  // namespace

Result<std::string> readHostname() {
  // Two spare bytes plus passing size-1 keep a terminating NUL even when the name fills
  // HOST_NAME_MAX.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(sysError("gethostname"));
  return trimSpace(buf);
}

bool processIsRoot() { return ::geteuid() == 0; }

bool isHostnameLabel(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status renameHostname(const Context& parent, const std::string& name, const HostnameOptions& opts) {
  if (!isHostnameLabel(name)) return fail("invalid hostname");
  Context ctx = parent.withTimeout(opts.deadline);
  if (pathExists(opts.systemdMarker)) {
    CommandOutput out;
    CommandSpec spec;
    spec.program = opts.hostnamectl;
    spec.args = {"set-hostname", "--", name};
    auto s = runCommand(ctx, spec, out);
    if (s) return s;
    std::string text = trimSpace(out.output);
    std::string lower = toLower(text);
    if (lower.find("access denied") != std::string::npos || lower.find("permission denied") != std::string::npos ||
        lower.find("not permitted") != std::string::npos || lower.find("interactive authentication") != std::string::npos)
      return fail(hostnamePermission(text));
    // If the tool printed nothing, the original error message is used; the original error kind is
    // kept either way.
    return fail(Error(text.empty() ? s.error().message() : text, s.error().kind()));
  }
  // The deadline is checked once, before sethostname; the kernel call and the file write are not
  // interrupted by it.
  if (ctx.done()) return fail(*ctx.err());
  if (::sethostname(name.data(), name.size()) != 0) {
    int e = errno;
    if (e == EPERM || e == EACCES) return fail(hostnamePermission(errnoText(e)));
    return fail(sysError("sethostname", e));
  }
  if (auto s = writeHostnameFile(opts.hostnameFile, name); !s)
    return fail(s.error().wrap("write " + opts.hostnameFile));
  return {};
}

}  // namespace vorna::platform
