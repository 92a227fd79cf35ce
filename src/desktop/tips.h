// The daily tips: a document embedded in the static tree, a cached newer copy
// (tips.json in the data directory, used only while it is newer than the
// program), a refresher that fetches the document from HTTPS sources once a
// day, and GET /tips, which answers one random tip.
//
// Remote documents are untrusted: at most 262,144 bytes, at most 500 items,
// every item checked on its own; redirects only to https. The list is never
// empty. `mu_` guards memory only; `refreshMu_` keeps updates from
// overlapping and is the only lock held across network work. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/background.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/admin_api.h"
#include "http/client.h"

namespace vorna::desktop {

inline constexpr size_t kMaxTipsItems = 500;
inline constexpr size_t kMaxTipsBodyBytes = 262144;
inline constexpr std::chrono::hours kTipsRefreshInterval{24};

struct Tip {
  std::string id, content;
  Json meta = Json::object();
};

struct TipsDocument {
  int64_t version = 0;
  std::string updatedAt;
  std::vector<Tip> tips;
};

Result<TipsDocument> parseTipsDocument(std::string_view text);
Status validateTipsRemoteURL(std::string_view url);
// Trimmed, usable, without repeats, in order (unusable ones logged).
std::vector<std::string> normalizeTipsRemoteURLs(const std::vector<std::string>& urls);

struct TipsOptions {
  std::string dataDir;  // blank: no cache
  // The embedded document's text; nullopt when it cannot be read.
  std::optional<std::string> embedded;
  // The program file's modification time (epoch: unknown).
  WallTime embeddedTime{};
  NowFn now = systemNow();
  // How requests are sent (tests: a transport trusting their own CA).
  std::shared_ptr<http::RoundTripper> transport;
};

class TipsService {
 public:
  explicit TipsService(TipsOptions opts);

  // Starts the daily refresher on `bg` (at most once per service).
  void start(BackgroundService& bg, const std::vector<std::string>& urls);
  std::optional<Tip> randomTip() const;
  Status refresh(const Context& ctx, const std::vector<std::string>& urls);

  // How long the refresher waits before its next attempt.
  std::chrono::milliseconds nextRefreshDelay() const;
  std::vector<Tip> tips() const;
  std::string lastGoodURL() const;

 private:
  Result<TipsDocument> fetchRemoteTips(const Context& ctx, const std::string& url) const;
  void loadCache();
  Status writeCache(const TipsDocument& doc, WallTime stamp) const;

  TipsOptions opts_;
  std::string dataPath_;
  http::Client client_;
  mutable std::shared_mutex mu_;
  std::vector<Tip> tips_;
  WallTime updatedAt_{};
  WallTime lastAttempt_{};
  std::vector<std::string> remoteURLs_;
  std::string lastGoodURL_;
  std::mutex refreshMu_;
  std::once_flag startOnce_;
};

// The service over the static tree's tips-default.json and the program
// file's time.
std::shared_ptr<TipsService> newTipsService(const std::string& dataDir);

void addTipsRoutes(core::AdminAPI& api, std::shared_ptr<TipsService> tips);

}  // namespace vorna::desktop
