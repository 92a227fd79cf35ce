// Requests for handler tests, built without a socket, and the recorder that
// captures what a handler answers.
//
//   auto r = testkit::request("POST", "/@admin/api/login").json({{"password", "x"}}).build();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "http/request.h"
#include "testing/response_recorder.h"

namespace vorna::testkit {

using ResponseRecorder = ::vorna::testing::ResponseRecorder;

class RequestBuilder {
 public:
  // `target` is "/path?query". Defaults: Host "vorna.test:8080", peer
  // "127.0.0.1:50000" (a loopback client), no body.
  RequestBuilder(std::string method, std::string_view target);

  RequestBuilder& header(std::string name, std::string value);
  RequestBuilder& cookie(std::string name, std::string value);
  RequestBuilder& host(std::string host);
  RequestBuilder& remote(std::string addr);
  RequestBuilder& tls(bool on = true);
  // A body with its Content-Type (and Content-Length).
  RequestBuilder& body(std::string data, std::string contentType);
  // A JSON body ("application/json").
  RequestBuilder& json(const Json& value);

  http::Request build() const;
  operator http::Request() const { return build(); }

 private:
  std::string method_;
  std::string target_;
  std::string host_ = "vorna.test:8080";
  std::string remote_ = "127.0.0.1:50000";
  bool tls_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> cookies_;
  std::optional<std::string> body_;
};

inline RequestBuilder request(std::string method, std::string_view target) {
  return RequestBuilder(std::move(method), target);
}

// The same in one call: headers as given, no body.
http::Request makeRequest(const std::string& method, std::string_view target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          const std::string& host = "vorna.test:8080");

}  // namespace vorna::testkit
