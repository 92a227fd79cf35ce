/*
 * Keeps and reuses the outcome of each application's compatibility check. decodeVerdict and
 * encodeVerdict convert one record to and from JSON, verdictUsable decides whether a record still
 * answers the caller, and DecodedVerdicts avoids parsing unchanged bytes again. CompatibilityLocks
 * gives each source ID one mutex for the rest of the run. rememberedOrCheckedVerdict chains load,
 * check and save for one application, and runCompatibilityPass spreads the checks of a pass over a
 * few threads that share one index counter.
 */
#include "catalogs/compatibility_cache.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/time_format.h"

namespace vorna::catalogs {

namespace {

// A refusal quotes names from the catalogue's file, which may hold line
// breaks and terminal controls: they are written as escapes, so that one
// application cannot add lines of its own to the log.
std::string verdictLogText(std::string_view s) {
  // Each control byte becomes one escape, so a newline logs as the two characters \n and byte 0x1b
  // becomes \x1b. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 names readable.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", unsigned(u));
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// Unlike the text and flag keys, schema must be present and a JSON integer: a missing schema, or
// "schema": "1", refuses the record.
std::optional<CompatibilityVerdict> decodeVerdict(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  CompatibilityVerdict r;
  auto schema = j.find("schema");
  if (schema == j.end() || !schema->is_number_integer()) return std::nullopt;
  r.Schema = schema->get<int>();
  const std::pair<const char*, std::string*> texts[] = {{"sourceId", &r.SourceID},
                                                        {"fingerprint", &r.Fingerprint},
                                                        {"reason", &r.Reason},
                                                        {"title", &r.Title},
                                                        {"description", &r.Description}};
  for (auto [key, field] : texts) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  const std::pair<const char*, bool*> flags[] = {{"compatible", &r.Compatible}, {"transient", &r.Transient}};
  for (auto [key, field] : flags) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  auto checked = j.find("checkedAt");
  if (checked == j.end() || !checked->is_string()) return std::nullopt;
  auto nanos = parseRFC3339Nanos(checked->get<std::string>());
  if (!nanos || *nanos == 0) return std::nullopt;
  r.CheckedAt = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*nanos)));
  return r;
}

std::string encodeVerdict(const CompatibilityVerdict& r) {
  // ordered_json writes keys in insertion order, so records start with schema and end with
  // checkedAt. The replace handler substitutes invalid UTF-8 in catalogue texts instead of
  // throwing.
  nlohmann::ordered_json j;
  j["schema"] = r.Schema;
  j["sourceId"] = r.SourceID;
  j["fingerprint"] = r.Fingerprint;
  j["compatible"] = r.Compatible;
  if (r.Transient) j["transient"] = true;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Title.empty()) j["title"] = r.Title;
  if (!r.Description.empty()) j["description"] = r.Description;
  j["checkedAt"] = formatRFC3339(r.CheckedAt, TimeZoneForm::kUTC, true);
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool verdictUsable(const CompatibilityVerdict& r, std::string_view sourceID, std::string_view fingerprint,
                   WallTime now) {
  if (r.Schema != 1 || r.SourceID != sourceID || r.Fingerprint != fingerprint) return false;
  // For example, a normal record checked 10 days before `now` is usable, while a transient one
  // checked 6 minutes before is not (360 s > 300 s). A record stamped after `now` has a negative
  // age and is refused.
  auto age = now - r.CheckedAt;
  auto maxAge = std::chrono::duration_cast<WallTime::duration>(r.Transient ? kTransientVerdictMaxAge
                                                                            : kVerdictMaxAge);
  return age >= WallTime::duration::zero() && age <= maxAge;
}

// Far above any catalogue's size; past it the memory starts afresh.
constexpr size_t kMaxDecodedVerdicts = 100'000;

void removeUnlistedRecords(const std::string& folder, const std::set<std::string>& keep) {
  std::vector<std::filesystem::path> stale;
  std::error_code ec;
  // Paths are gathered first and removed after the scan, so the folder is not changed while it is
  // iterated. An iterator error just ends the scan.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only the length and suffix are checked: 64 characters plus ".json" makes 69.
    if (name.size() == 64 + 5 && name.ends_with(".json") && !keep.contains(name)) stale.push_back(it->path());
  }
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

std::optional<CompatibilityVerdict> DecodedVerdicts::decode(std::string_view sourceID, std::string text) {
  {
    std::lock_guard lk(mu_);
    if (auto it = decoded_.find(sourceID); it != decoded_.end() && it->second.text == text) return it->second.verdict;
  }
  // Parsing runs outside the lock so one slow parse does not stall other IDs. Two threads decoding
  // the same ID at once both parse, and the later store wins. Reaching the cap clears everything,
  // which bounds memory without tracking age.
  auto verdict = decodeVerdict(text);
  std::lock_guard lk(mu_);
  if (decoded_.size() >= kMaxDecodedVerdicts) decoded_.clear();
  auto it = decoded_.find(sourceID);
  if (it == decoded_.end()) it = decoded_.emplace(std::string(sourceID), Decoded{}).first;
  it->second = Decoded{std::move(text), verdict};
  return verdict;
}

// Only the map lookup runs under mu_. The wait for the per-ID mutex happens after mu_ is released,
// so a busy ID does not block locking others. The pointer stays valid because entries are never
// erased and each mutex lives on the heap.
std::unique_lock<std::mutex> CompatibilityLocks::lock(std::string_view sourceID) {
  std::mutex* m;
  {
    std::lock_guard lk(mu_);
    auto it = locks_.find(sourceID);
    if (it == locks_.end()) it = locks_.emplace(std::string(sourceID), std::make_unique<std::mutex>()).first;
    m = it->second.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

std::optional<std::unique_lock<std::mutex>> CompatibilityLocks::tryLock(std::string_view sourceID) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(sourceID);
  if (it == locks_.end()) return std::unique_lock<std::mutex>();
  std::unique_lock<std::mutex> held(*it->second, std::try_to_lock);
  if (!held) return std::nullopt;
  return held;
}

std::optional<CompatibilityVerdict> rememberedOrCheckedVerdict(
    std::string_view store, std::string_view sourceID,
    const std::function<std::optional<CompatibilityVerdict>()>& load,
    const std::function<Result<CompatibilityVerdict>()>& check,
    const std::function<Status(const CompatibilityVerdict&)>& save) {
  if (auto cached = load()) return cached;
  auto checked = check();
  if (!checked) return std::nullopt;
  // A failed save is only logged; the fresh verdict is still returned and used by this pass.
  if (auto st = save(*checked); !st)
    log::printf("cache {} compatibility for {}: {}", store, sourceID, st.error().message());
  if (!checked->Compatible)
    log::printf("hide {} application {}: {}", store, sourceID,
                checked->Reason.empty() ? std::string("Compose compatibility check failed")
                                        : verdictLogText(checked->Reason));
  return std::move(*checked);
}

void runCompatibilityPass(const Context& pass, size_t n, size_t workers,
                          const std::function<void(const Context&, size_t)>& check) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  // Clamps workers to between 1 and n: workers 0 with n 3 gives one thread, and workers 8 with n 3
  // gives three.
  workers = std::min(std::max<size_t>(workers, 1), n);
  // pool is declared after next, so it is destroyed first. Each jthread joins on destruction,
  // which makes the function wait for every started check before next goes away.
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (size_t w = 0; w < workers; w++) {
    pool.emplace_back([&] {
      while (!pass.done()) {
        // fetch_add hands each index to exactly one thread, in increasing order, so no candidate
        // is checked twice.
        size_t i = next.fetch_add(1);
        if (i >= n) return;
        check(pass, i);
      }
    });
  }
}

}  // namespace vorna::catalogs
