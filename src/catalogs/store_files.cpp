#include "catalogs/store_files.h"

#include <optional>

#include <fmt/format.h>

#include "base/file.h"

namespace vorna::catalogs {

namespace {

Status writeStoreFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  if (auto st = mkdirAll(dirName(path), 0700); !st) return st;
  AtomicWriteOptions o;
  o.mode = mode;
  o.sync = sync;
  o.createParents = false;
  return writeFileAtomic(path, data, o);
}

}  // namespace

Status writeStoreFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeStoreFile(path, data, mode, true);
}

Status writeStoreCacheRecord(const std::string& path, std::string_view data, mode_t mode) {
  return writeStoreFile(path, data, mode, false);
}

Result<std::string> fetchStoreBody(const http::Client& client, const Context& ctx, const http::ClientRequest& req,
                                   int64_t limit, std::string_view source,
                                   const std::function<Status(const http::ClientResponse&)>& checkHead) {
  std::string body;
  std::optional<Error> refused;
  auto tooLarge = [&] { return Error(fmt::format("{} response is too large", source)); };
  auto onHead = [&](http::ClientResponse& head) -> Result<http::BodySink> {
    if (checkHead) {
      if (auto st = checkHead(head); !st) {
        refused = st.error();
        return std::unexpected(http::stopReading());
      }
    }
    if (head.status != 200) {
      refused = Error(fmt::format("{} returned HTTP {}", source, head.status));
      return std::unexpected(http::stopReading());
    }
    if (head.contentLength > limit) {
      refused = tooLarge();
      return std::unexpected(http::stopReading());
    }
    return http::BodySink([&](std::string_view chunk) -> Status {
      if (int64_t(body.size() + chunk.size()) > limit) {
        refused = tooLarge();
        return fail(http::stopReading());
      }
      body.append(chunk);
      return {};
    });
  };
  auto resp = client.sendStreaming(ctx, req, onHead);
  if (refused) return fail(*refused);
  if (!resp) return fail(resp.error());
  return body;
}

}  // namespace vorna::catalogs
