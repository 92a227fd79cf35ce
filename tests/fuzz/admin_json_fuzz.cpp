// Admin API bodies as the routes decode them: size and nesting limits, the
// rules of each route's body, and the values moved out.
#include <memory>
#include <string>

#include "core/request_body.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string body(vorna::fuzz::asText(data + 1, size - 1));
  vorna::http::Request r;
  r.method = "POST";
  r.header.set("Content-Type", "application/json");
  r.contentLength = static_cast<int64_t>(body.size());
  r.setBody(std::make_shared<vorna::http::StringRequestBody>(body));
  const bool strict = mode & 1, nullIsEmpty = mode & 2, stringMembers = mode & 4;
  // The list of known names lives as long as the call's full expression.
  auto j = (mode & 8) ? vorna::core::readJSONBody(r, {.limit = 64 * 1024,
                                                      .strict = strict,
                                                      .nullIsEmpty = nullIsEmpty,
                                                      .known = {"password", "address", "admin_base_path"},
                                                      .stringMembers = stringMembers})
                      : vorna::core::readJSONBody(r, {.limit = 64 * 1024,
                                                      .strict = strict,
                                                      .nullIsEmpty = nullIsEmpty,
                                                      .stringMembers = stringMembers});
  if (j) {
    VORNA_FUZZ_CHECK(j->is_object());
    (void)vorna::dumpCompact(*j);
    vorna::Json copy = std::move(*j);
    (void)copy.size();
  }
  return 0;
}
