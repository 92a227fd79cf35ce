// This instance's persistent identifier (instance.json in the data directory)
// and the bearer-token parser of the Authorization header.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/json_file.h"

namespace vorna::core {

// One per host. Thread-safe: the identifier is computed once, under a
// run-once guard; concurrent first callers all see the same value.
class InstanceIdentity {
 public:
  // `path` is instance.json in the data directory; `now` stamps the copy of
  // a damaged file; `write` is the disk write (tests inject failures).
  explicit InstanceIdentity(std::string path, NowFn now = systemNow(), FileWriter write = {});

  // The identifier, computed on first call and kept for the life of the object:
  // - empty when `path` is blank or the random source fails;
  // - the trimmed `instance_id` of instance.json when it holds a non-empty text;
  // - otherwise 32 new lower-case hex digits, saved as instance.json (0600).
  //   A damaged file is first copied aside as instance.json.corrupt-<stamp>
  //   (0600); a file that exists but cannot be read is never overwritten (the
  //   new identifier then lives only until the next start). Save failures are
  //   logged, never returned.
  std::string ID();

 private:
  std::string compute();

  std::string path_;
  NowFn now_;
  FileWriter write_;
  std::once_flag once_;
  std::string id_;
};

// The token of an Authorization header value "Bearer <token>" (scheme word
// without regard to case, value trimmed); empty for anything else.
std::string bearerToken(std::string_view authorizationHeader);

}  // namespace vorna::core
