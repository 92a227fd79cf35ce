/*
 * Writes admin API replies in one JSON envelope. Each public function builds the body object, with
 * code 0 and data on success or the status and msg on failure. It hands that object to
 * writeEnvelope, which sets the content type and the status and then writes the HTML-safe text
 * with a trailing newline.
 */
#include "core/reply.h"

#include "http/handler.h"

namespace vorna::core {
namespace {

void writeEnvelope(http::ResponseWriter& w, int status, const Json& body) {
  w.header().set("Content-Type", std::string(kJSONContentType));
  // A status of 0 skips writeHeader and leaves the status to the writer; jsonOK relies on this.
  if (status) w.writeHeader(status);
  std::string out = dumpHTMLSafe(body);
  out.push_back('\n');
  w.write(out);
}

}  // namespace

void jsonOK(http::ResponseWriter& w, const Json& data) {
  Json body = Json::object();
  body["code"] = 0;
  body["data"] = data;
  writeEnvelope(w, 0, body);
}

void jsonOKStatus(http::ResponseWriter& w, int status, const Json& data) {
  Json body = Json::object();
  body["code"] = 0;
  body["data"] = data;
  writeEnvelope(w, status, body);
}

void jsonError(http::ResponseWriter& w, std::string_view msg, int status) {
  Json body = Json::object();
  // The failure body repeats the HTTP status as its code, for example 413 in both places.
  body["code"] = status;
  body["msg"] = std::string(msg);
  writeEnvelope(w, status, body);
}

void plainNotFound(http::ResponseWriter& w) { http::error(w, "404 page not found", 404); }

void expireCookie(http::ResponseWriter& w, const std::string& name, bool secure, http::SameSite sameSite) {
  http::Cookie c;
  c.name = name;
  c.path.assign(1, '/');  // operator=("/") trips a g++ 12 -Wstringop-overflow false positive
  c.maxAge = -1;
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = sameSite;
  http::setCookie(w, c);
}

}  // namespace vorna::core
