// Handler and the small answers every handler needs (Go's Error, NotFound,
// Redirect, StripPrefix, StatusText).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Marks a handler that never blocks (no disk, child, lock wait or outbound
// call; it answers from memory or through ReverseProxy). The server runs such
// a handler on its event loop; ServeMux runs a route's handler there only
// when the route is marked too, and moves every other route to a worker. A
// wrapper that runs on the loop must not touch w or r after its inner handler
// returns: the inner one may have moved the request to a worker.
Handler nonBlocking(Handler h);
bool isNonBlocking(const Handler& h);

// Runs `h` where it may block. On the event loop the request moves to a
// worker thread and this returns at once (the caller must return without
// touching w or r again); anywhere else `h` runs here and now.
void runOnWorker(ResponseWriter& w, Request& r, Handler h);

// "Not Found" for 404; "" for an unknown code.
std::string_view statusText(int code);

// Plain-text error: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", status `code`, body msg + "\n".
// Content-Length is dropped from the header first.
void error(ResponseWriter& w, std::string_view msg, int code);
// "404 page not found".
void notFound(ResponseWriter& w, Request& r);
Handler notFoundHandler();
// Redirects to `url` (relative URLs are resolved against the request path,
// as Go does). GET and HEAD get a small HTML body unless a Content-Type was set.
void redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
Handler redirectHandler(std::string url, int code);
// Serves `h` with `prefix` cut from the path (and from the raw path); 404 when
// the path does not start with it.
Handler stripPrefix(std::string prefix, Handler h);

// Go's http.DetectContentType: the MIME type sniffed from at most 512 bytes.
std::string detectContentType(std::string_view data);

}  // namespace vorna::http
