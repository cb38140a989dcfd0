#pragma once

#include <cstddef>
#include <string>

#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpResult.h"
#include "vksystem/Url.h"

namespace vk {
namespace http {
namespace detail {

// One exchange on a connection's handle; the layer's calls build on it.
struct Request {
  const char* method = "GET";  // "GET", "HEAD", "PUT", "POST", "DELETE"
  const char* body = nullptr;  // sent as is; for PUT and POST only
  size_t bodyLength = 0;
  long requestTimeoutMs = 0;  // 0: no limit
  long connectTimeoutMs = 0;  // 0: no limit
  const bool* cancel = nullptr;
};

class Transfer {
 public:
  // Empties `result`, sends the request and fills the status (0 without an answer),
  // the headers and the answer text. Without an answer the error text and the
  // connection's last error message say why. True when an answer came.
  static bool Run(HttpConnection& connection, const vk::Url& url, const Request& request,
                  HttpHelpers::HttpResult& result);
};

// Time-outs of a request from the caller's parameters (null: the defaults).
void ApplyParameters(const HttpConnection::ConnectionParameters* parameters, Request& request);

// True when an answer came with the expected status (0: any 2xx). Otherwise, for
// an answer, fills the error text from the body's error object (see HttpResult).
bool CheckAnswer(HttpHelpers::HttpResult& result, int expectedStatus);

}  // namespace detail
}  // namespace http
}  // namespace vk
