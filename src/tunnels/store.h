// TunnelStore: every tunnel instance, kept in tunnels.json in the data
// directory. Records are values: reads hand out copies; every change rewrites
// the whole file atomically (0600) and, when that write fails, memory keeps
// what it held before.
//
// Loading: a missing file is an empty store; a file that does not parse (or
// names an unknown service) is copied aside as tunnels.json.corrupt-<stamp>
// and the store starts empty; a file that cannot be read is never
// overwritten: the store reports itself unusable and the module stays off.
//
// Thread-safety: every operation takes the store's own lock, the innermost
// lock of the subsystem; the change function of updateInstance runs under it
// and must not call the store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnels/records.h"

namespace vorna::tunnels {

inline constexpr const char* kTunnelsFileName = "tunnels.json";

// The disk write of a save (tests inject failures).
using StoreWriter = std::function<Status(const std::string& path, std::string_view data)>;

enum class StoreLoadState { kMissing, kLoaded, kRepaired, kUnreadable };

struct StoreLoad {
  StoreLoadState state = StoreLoadState::kMissing;
  std::string backup;  // kRepaired: where the damaged bytes went
  Error error;         // kRepaired / kUnreadable: why
};

class TunnelStore {
 public:
  // Loads dir/tunnels.json. Never fails: see the load report.
  static std::unique_ptr<TunnelStore> open(const std::string& dir, StoreLoad& report, StoreWriter write = {});

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  // False when the file could not be read: nothing may be saved.
  bool usable() const { return usable_; }

  std::vector<TunnelRecord> listByType(std::string_view service) const;
  std::optional<TunnelRecord> get(std::string_view service) const;
  std::optional<TunnelRecord> getInstance(std::string_view service, std::string_view instanceID) const;
  size_t countByType(std::string_view service) const;

  // Stores one record; a failed write leaves memory as it was.
  Status put(TunnelRecord r);
  Status putMany(std::vector<TunnelRecord> records);
  Status deleteInstanceIfMultiple(std::string_view service, std::string_view instanceID);
  using Change = std::function<Status(TunnelRecord&)>;
  Result<TunnelRecord> updateInstance(std::string_view service, std::string_view instanceID, const Change& change);

 private:
  TunnelStore(std::string dir, StoreWriter write);
  std::optional<TunnelRecord> getInstanceLocked(const std::string& service, const std::string& id) const;
  std::vector<TunnelRecord> listByTypeLocked(const std::string& service) const;
  Status saveLocked() const;

  std::string dir_, path_;
  StoreWriter write_;
  bool usable_ = true;
  mutable std::shared_mutex mu_;
  std::map<std::string, TunnelRecord> records_;
};

}  // namespace vorna::tunnels
