// JSON decoding for Docker management. Engine replies, pull streams and
// request bodies are outside input: every parse has a nesting limit, so no
// reply or body can make a later walk, copy or destruction recurse without
// bound; request bodies are capped in size and must say they are JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/request.h"

// Returns the error of a failed Status from the enclosing decoder.
#define DOCKER_TRY(expr)         \
  do {                           \
    if (auto _st = (expr); !_st) \
      return fail(_st.error());  \
  } while (0)

namespace vorna::docker {

// Deeper than anything the engine or the admin page really sends.
inline constexpr size_t kMaxJSONDepth = 64;
// JSON bodies of Docker routes.
inline constexpr size_t kMaxRequestBody = size_t(1) << 20;

// Exactly one value (surrounding white space allowed).
Result<Json> parseBoundedJSON(std::string_view text);
// The first value; what follows it is not looked at.
Result<Json> parseFirstBoundedJSON(std::string_view text);

// The JSON body of a request, read as a stream decoder reads its first value:
// the request must carry a JSON content type ("application/json", any
// parameters), be at most kMaxRequestBody bytes and begin with one JSON
// value; what follows the value is ignored. A null value reads as an empty
// object. nullopt for anything else (the caller answers its own 400).
std::optional<Json> readJSONObjectBody(http::Request& r);
// The same with another size limit (Compose files travel in bodies).
std::optional<Json> readJSONObjectBody(http::Request& r, size_t limit);

// Typed readers beside those of base/json.h: absent or null leaves `out`
// unchanged; a value of another type fails.
Status readUint64(const Json& obj, std::string_view name, uint64_t& out);
Status readUint32(const Json& obj, std::string_view name, uint32_t& out);
Status readUint16(const Json& obj, std::string_view name, uint16_t& out);
Status readStringMap(const Json& obj, std::string_view name, std::map<std::string, std::string>& out);
// A member that must be an object when present (nullptr when absent or null).
Result<const Json*> objectMember(const Json& obj, std::string_view name);

}  // namespace vorna::docker
