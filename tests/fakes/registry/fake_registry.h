// Tests only: a registry API (v2) on loopback that serves manifests and tag
// lists from memory, optionally behind an anonymous bearer token, and can be
// told to fail every request with one status.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/url.h"
#include "testing/loopback_server.h"

namespace vorna::docker::test {

// Keeps each repository's tags in the order given, and digests keyed by "repo:tag", behind one
// mutex; serve takes the same mutex, so settings change only between requests.
class FakeRegistry {
 public:
  FakeRegistry() : server_([this](const ::vorna::testing::TestRequest& r) { return serve(r); }) {}

  std::string base() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

  // The digest the registry reports for repo:tag (set by addTag).
  std::string digest(const std::string& repo, const std::string& tag) {
    std::lock_guard lk(mu_);
    // operator[] turns an unknown pair into "" and also stores it, so a later manifest request for
    // that pair finds an entry.
    return digests_[repo + ":" + tag];
  }
  void addTag(const std::string& repo, const std::string& tag, std::string digest = {}) {
    std::lock_guard lk(mu_);
    // A tag added twice shows up twice in tag lists. The default digest hashes repo, tag and the
    // list length after appending: the first addTag("app","v1") hashes "app:v1:1", and adding it
    // again gives a new digest.
    tags_[repo].push_back(tag);
    if (digest.empty()) digest = "sha256:" + sha256Hex(repo + ":" + tag + ":" + std::to_string(tags_[repo].size()));
    digests_[repo + ":" + tag] = digest;
  }
  void setTags(const std::string& repo, std::vector<std::string> tags) {
    std::lock_guard lk(mu_);
    // Replaces the list but leaves digests alone, so tags set only here appear in lists while
    // their manifests answer 404.
    tags_[repo] = std::move(tags);
  }

  // Every request answers this status (0: normal).
  void failAll(int status) {
    std::lock_guard lk(mu_);
    failStatus_ = status;
  }
  void requireToken(bool on) {
    std::lock_guard lk(mu_);
    bearer_ = on;
  }
  // Tokens handed out from now on; older ones are refused.
  void rotateToken(const std::string& tok) {
    std::lock_guard lk(mu_);
    token_ = tok;
  }
  void omitDigestHeader(bool on) {
    std::lock_guard lk(mu_);
    omitDigest_ = on;
  }
  // Tag pages carry a relative Link to the next page.
  void linkPages(bool on) {
    std::lock_guard lk(mu_);
    link_ = on;
  }

  int tokenRequests() {
    std::lock_guard lk(mu_);
    return tokenRequests_;
  }
  std::vector<::vorna::testing::TestRequest> received() const { return server_.received(); }
  static std::string manifestBody(const std::string& repo, const std::string& tag) {
    return fmt::format(R"({{"schemaVersion":2,"name":"{}","tag":"{}"}})", repo, tag);
  }

 private:
  // failStatus_ is checked before /token, so failAll breaks token fetches too; /token itself never
  // asks for a token.
  std::string serve(const ::vorna::testing::TestRequest& r) {
    std::lock_guard lk(mu_);
    std::string path = r.target, query;
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    if (failStatus_ != 0) return ::vorna::testing::rawResponse(failStatus_, R"({"errors":[{"message":"boom"}]})");
    if (path == "/token") {
      tokenRequests_++;
      return ::vorna::testing::rawResponse(200, fmt::format(R"({{"token":"{}"}})", token_));
    }
    if (!hasPrefix(path, "/v2/")) return ::vorna::testing::rawResponse(404, "{}");
    // Drops "/v2/"; 11 and 10 are the lengths of "/manifests/" and "/tags/list".
    // "/v2/library/nginx/manifests/1.25" gives repo "library/nginx" and ref "1.25".
    std::string rest = path.substr(4);
    std::string repo, kind, ref;
    if (auto m = rest.find("/manifests/"); m != std::string::npos) {
      repo = rest.substr(0, m);
      kind = "manifest";
      ref = *http::pathUnescape(rest.substr(m + 11));
    } else if (hasSuffix(rest, "/tags/list")) {
      repo = rest.substr(0, rest.size() - 10);
      kind = "tags";
    }
    // The token check comes after parsing so the challenge's scope names the repository; on
    // unparsed paths repo is empty.
    if (bearer_ && r.header("Authorization") != "Bearer " + token_) {
      return ::vorna::testing::rawResponse(
          401, R"({"errors":[{"code":"UNAUTHORIZED"}]})",
          {{"WWW-Authenticate", fmt::format(R"(Bearer realm="{}/token",service="fake",scope="repository:{}:pull")",
                                            base(), repo)}});
    }
    // A repository exists only through tags_, so digests alone don't make it known.
    auto it = tags_.find(repo);
    if (it == tags_.end()) return ::vorna::testing::rawResponse(404, R"({"errors":[{"message":"repository unknown"}]})");
    if (kind == "manifest") {
      auto d = digests_.find(repo + ":" + ref);
      if (d == digests_.end()) return ::vorna::testing::rawResponse(404, "manifest unknown");
      std::vector<std::pair<std::string, std::string>> h;
      if (!omitDigest_) h.emplace_back("Docker-Content-Digest", d->second);
      return ::vorna::testing::rawResponse(200, manifestBody(repo, ref), h);
    }
    // With tags a, b, c and n=2, the first page is a, b and stops at i=2, so the Link carries
    // last=b. The next request skips up to and including b, returns c, ends at i=3 and sends no
    // Link. A last that isn't listed gives an empty page.
    if (kind == "tags") {
      http::Values q = http::parseQuery(query);
      size_t n = 1000;
      if (!q.get("n").empty()) n = std::stoul(q.get("n"));
      std::string last = q.get("last");
      std::vector<std::string> page;
      bool started = last.empty();
      size_t i = 0;
      for (; i < it->second.size() && page.size() < n; i++) {
        if (!started) {
          started = it->second[i] == last;
          continue;
        }
        page.push_back(it->second[i]);
      }
      std::vector<std::pair<std::string, std::string>> h;
      if (link_ && i < it->second.size() && !page.empty())
        h.emplace_back("Link", fmt::format(R"(</v2/{}/tags/list?n={}&last={}>; rel="next")", repo, n, page.back()));
      Json body = {{"name", repo}, {"tags", page}};
      return ::vorna::testing::rawResponse(200, body.dump(), h);
    }
    return ::vorna::testing::rawResponse(404, "{}");
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::map<std::string, std::string> digests_;
  int failStatus_ = 0;
  bool bearer_ = false, omitDigest_ = false, link_ = false;
  std::string token_ = "tok-1";
  int tokenRequests_ = 0;
  ::vorna::testing::LoopbackServer server_;
};

}  // namespace vorna::docker::test
