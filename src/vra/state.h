// The record the application manager keeps for each installed application
// (state.json), the package's sentinel errors, and the manager's atomic JSON
// writer. Pure values and functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::vra {

struct Manifest;

// Sentinel kinds: compared with Error::is, also after wrapping.
inline constexpr const char* kErrNotInstalled = "vra not installed";
inline constexpr const char* kErrAppIDExists = "vra app id exists";
inline constexpr const char* kErrManagerClosed = "vra manager closed";
inline constexpr const char* kErrUnsupportedRuntime = "vra unsupported runtime";
inline constexpr const char* kErrIncompatibleArchitecture = "vra incompatible architecture";
inline constexpr const char* kErrMissingRequiredConfiguration = "vra missing required configuration";
inline constexpr const char* kErrInvalidConfigurationValue = "vra invalid configuration value";
inline constexpr const char* kErrStoppedByUser = "vra stopped by user";
// A start refused because a stop that outlived its time limit still runs.
inline constexpr const char* kErrStillStopping = "vra still stopping";

Error ErrNotInstalled();
Error ErrAppIDExists();
Error ErrManagerClosed();
Error ErrUnsupportedRuntime();
Error ErrIncompatibleArchitecture();
Error ErrMissingRequiredConfiguration();
Error ErrInvalidConfigurationValue();
Error ErrStoppedByUser();
Error ErrStillStopping();
// "<sentinel text>: <detail>" keeping the sentinel's kind.
Error wrapSentinel(const Error& sentinel, std::string_view detail);

inline constexpr const char* kStatusStopped = "stopped";
inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopping = "stopping";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusWaitingConfig = "waitingConfig";

struct State {
  int64_t Schema = 1;
  std::string ID;
  std::string Version;
  std::string Name;
  std::string Description;
  std::string Runtime;
  std::string Listen;
  std::string OpenPath;
  std::string HealthPath;
  std::string OpenMode;
  int64_t PreferredPort = 0;
  int64_t Port = 0;
  bool Enabled = false;
  std::string Status;
  int64_t PID = 0;
  std::string LastError;
  std::string InstalledAt;  // RFC 3339 UTC with fraction
  std::string UpdatedAt;
  std::string ConfigFingerprint;
  bool HasWizard = false;
  bool ManualStopped = false;
  bool PendingConfig = false;

  bool operator==(const State&) const = default;
};

// The record as written and answered: keys in their fixed order, empty
// optional keys left out.
Json stateJSON(const State& s);
// Lenient decoding as the loader reads a file: unknown keys ignored, member
// names matched without regard to case, a value of the wrong type fails.
Result<State> decodeState(const Json& j);
// The load checks in their order (schema, id, version and name, runtime,
// listen).
Status validateState(const State& s);

// 3 to 64 characters of [a-z0-9._-], the first a letter or digit. No trim.
bool ValidAppID(std::string_view id);

// UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string stateTime(WallTime t);

State stateFromManifest(const Manifest& m, WallTime t);

// At most limit + 1 bytes of a regular file (so a caller can tell "too
// large" without reading a huge file whole). Error::notFound() for a missing
// file.
Result<std::string> readAtMost(const std::string& path, size_t limit);

// Two-space indented JSON plus a line feed, through the atomic writer (fresh
// temporary name beside the target, mode set on the open file, flushed,
// renamed over the target; parents created 0755).
Status writeJSONAtomic(const std::string& path, const Json& value, mode_t mode);

}  // namespace vorna::vra
