#include "base/error.h"

#include <cstring>

namespace vorna {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lower-case first letter like Go's syscall errors ("no such file or directory").
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return out;
}

Error sysError(std::string_view context, int err) {
  if (context.empty()) return Error(errnoText(err), {}, err);
  return Error(fmt::format("{}: {}", context, errnoText(err)), {}, err);
}

}  // namespace vorna
