/*
 * Defines the sharing config records, whose elements keep the JSON object they were read from;
 * each accessor reads one member of that object on every call and discards the read's status.
 * rawObject builds the decode step that both lists share, SiteReader gives the proxy the stored
 * sites as HostedSite rows, and purgeExpiredShares checks a snapshot before it pays for a
 * Store::mutate.
 */
#include "sharing/records.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "proxy/hosted_sites.h"

namespace vorna::sharing {

std::string StoredShare::token() const {
  std::string s;
  (void)readString(raw, "token", s);
  return s;
}

bool StoredShare::useExpire() const {
  bool b = false;
  (void)readBool(raw, "use_expire", b);
  return b;
}

int64_t StoredShare::expireAt() const {
  int64_t v = 0;
  (void)readInt64(raw, "expire_at", v);
  // Starts at 0, which the header defines as "no date", so a purge never treats it as past.
  return v;
}

std::string StoredWebSite::id() const {
  std::string s;
  (void)readString(raw, "id", s);
  return s;
}

bool StoredWebSite::enabled() const {
  bool b = false;
  (void)readBool(raw, "enabled", b);
  return b;
}

std::vector<std::string> StoredWebSite::domains() const {
  std::vector<std::string> v;
  (void)readStringList(raw, "domains", v);
  return v;
}

namespace {

// Members of the wrong type keep the object as it was read; the type names
// are the ones the file's error messages have always given.
template <class T>
std::function<Status(const Json&, T&)> rawObject(const char* field, const char* type) {
  return [field, type](const Json& e, T& out) -> Status {
    // A null element is accepted and leaves out untouched.
    if (e.is_null()) return {};
    // The error names the list's field and the type label given to rawObject.
    if (!e.is_object()) return fail(core::jsonFieldTypeError(e, field, type));
    out.raw = core::shortestNumbers(e);
    return {};
  };
}

// The proxy routes to hosted sites through this reader.
class SiteReader final : public proxy::HostedSites {
 public:
  std::vector<proxy::HostedSite> list(const core::Config& c) const override {
    const auto& stored = kWebSites(c);
    std::vector<proxy::HostedSite> out;
    out.reserve(stored.size());
    // i is the site's position in kWebSites, and disabled sites are listed too, carrying their
    // enabled flag.
    for (size_t i = 0; i < stored.size(); i++) out.push_back({i, stored[i].id(), stored[i].enabled(), stored[i].domains()});
    return out;
  }
};

const SiteReader kSiteReader;

}  // namespace

// Encoding writes each share's raw object back as it is; decoding goes through rawObject.
const core::ConfigRecord<core::NullableList<StoredShare>> kShares{
    {"shares", 800},
    core::nullableListCodec<StoredShare>([](const StoredShare& s) { return s.raw; },
                                         rawObject<StoredShare>("shares", "core.Share"))};
const core::ConfigRecord<core::NullableList<StoredWebSite>> kWebSites{
    {"web_sites", 900},
    core::nullableListCodec<StoredWebSite>([](const StoredWebSite& w) { return w.raw; },
                                           rawObject<StoredWebSite>("web_sites", "core.WebSite"))};
const core::ConfigRecord<std::string> kRootWebSelectedID{{"root_web_selected_id", 1100}, core::stringCodec(true)};

int purgeExpiredShares(core::Store& store, WallTime now) {
  // Whole seconds since the Unix epoch, the unit of expire_at.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto expired = [secs](const StoredShare& s) {
    int64_t at = s.expireAt();
    // Example: use_expire on, expire_at 100 and secs 150 means expired; expire_at 150 at secs 150
    // is kept because the test is strict.
    return s.useExpire() && at > 0 && at < secs;
  };
  const auto snap = store.snapshot();
  const auto& shares = kShares(*snap);
  // The read-only check means an ordinary run with nothing expired writes no config.
  if (std::none_of(shares.begin(), shares.end(), expired)) return 0;
  int removed = 0;
  auto st = store.mutate([&](core::Config& c) -> Status {
    // The predicate runs again on the config mutate hands over, so removed counts what left that
    // config, which need not match the snapshot checked above.
    removed = int(std::erase_if(static_cast<std::vector<StoredShare>&>(kShares(c)), expired));
    return {};
  });
  if (!st) {
    log::printf("[share] failed to persist expired share cleanup: {}", st.error().message());
    // mutate failed, so nothing was removed and 0 is returned.
    return 0;
  }
  return removed;
}

}  // namespace vorna::sharing
