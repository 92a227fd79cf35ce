// GET "/system/update": the latest release that the maker's release feed
// names, its page and its notes. Versions are not compared here (the system
// window compares them with the running program's); nothing is downloaded.
// The feed address is a setting; without one the check answers 502 at once
// and sends no request.
//
// Stateless apart from its settings; safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::system {

inline constexpr const char* kUpdateCheckFailed = "暂时无法检查更新";

struct UpdatePayload {
  std::string tagName;
  std::string htmlURL;
  std::string body;
};

// Fetches the feed under a deadline of `timeout` (one GET with Accept
// "application/json" and Cache-Control "no-cache", no user agent) and
// decodes the first JSON value of its body.
Result<UpdatePayload> fetchUpdateMetadata(const Context& ctx, const std::string& feedURL,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

class UpdateAPI {
 public:
  explicit UpdateAPI(std::string feedURL, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : feedURL_(std::move(feedURL)), timeout_(timeout) {}

  void apiSystemUpdate(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::string feedURL_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vorna::system
