#pragma once

#include <QVariantMap>
#include <cstddef>
#include <string>

#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpResult.h"
#include "vksystem/Url.h"
#include "vksystem/vkVariant.h"

namespace vk {
namespace http {
namespace HttpHelpers {

// The requests of the layer. Each one:
// - empties `result`, then sends one request on `connection` (the caller's thread);
// - sends the URL's user name and password as HTTP Basic credentials, never as
//   part of the URL;
// - uses `parameters` for its time-outs, or HttpConnection::ConnectionParameters'
//   defaults when null;
// - gives up when `cancel` (may be null) is or becomes true during the exchange,
//   with status 0 and the error text "cancelled". The flag is read atomically; a
//   thread that sets it during the call must store it atomically (vk::SetCancelFlag,
//   vksystem/vkCancelFlag.h);
// - returns true iff an HTTP answer came and its status is the expected one
//   (expected 0, and the calls without an expected status: any 2xx); the JSON
//   getters also need a body of the requested shape. The status and the answer
//   text are in `result` whatever the outcome; the error text is filled on failure.
// JSON bodies go out with "Content-Type: application/json" (no content type when
// the body is empty); every request asks for "Accept: application/json".

using ConnectionParameters = HttpConnection::ConnectionParameters;

// HEAD: the status and headers only (the "etag" of a CouchDB document is its
// revision in double quotes).
bool HttpHead(HttpConnection& connection, const vk::Url& url, HttpResult& result,
              const ConnectionParameters* parameters, const bool* cancel = nullptr);

bool HttpDelete(HttpConnection& connection, const vk::Url& url, HttpResult& result,
                const ConnectionParameters* parameters, const bool* cancel = nullptr);

// GET with a JSON answer. `out` is emptied first and filled only on success: with
// the object, the array, or (the raw form, which does not check the text) the body.
bool HttpGetJson(HttpConnection& connection, const vk::Url& url, vkVariant::vkVariantMapImpl& out,
                 HttpResult& result, const ConnectionParameters* parameters, const bool* cancel = nullptr);
bool HttpGetJson(HttpConnection& connection, const vk::Url& url, vkVariant::vkVariantListImpl& out,
                 HttpResult& result, const ConnectionParameters* parameters, const bool* cancel = nullptr);
bool HttpGetJson(HttpConnection& connection, const vk::Url& url, std::string& out, HttpResult& result,
                 const ConnectionParameters* parameters, const bool* cancel = nullptr);
// The object in Qt form (vk::json::Json2Qt's conversion of the variant map).
bool HttpGetJson(HttpConnection& connection, const vk::Url& url, QVariantMap& out, HttpResult& result,
                 const ConnectionParameters* parameters, const bool* cancel = nullptr);

// PUT and POST of a JSON body: `length` bytes of `body` as they are (null with
// length 0 sends an empty body), or an object written as compact JSON (an object
// that cannot be written, such as one holding invalid UTF-8, is not sent: status 0
// and false). `expectedStatus` 0 accepts any 2xx.
bool HttpPutJson(HttpConnection& connection, const vk::Url& url, const char* body, size_t length,
                 int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                 const bool* cancel = nullptr);
bool HttpPutJson(HttpConnection& connection, const vk::Url& url, const vkVariant::vkVariantMapImpl& body,
                 int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                 const bool* cancel = nullptr);
bool HttpPostJson(HttpConnection& connection, const vk::Url& url, const char* body, size_t length,
                  int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                  const bool* cancel = nullptr);
bool HttpPostJson(HttpConnection& connection, const vk::Url& url, const vkVariant::vkVariantMapImpl& body,
                  int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                  const bool* cancel = nullptr);

// POST of a text body, which may be empty (sent as JSON, the servers' only body type).
bool HttpPost(HttpConnection& connection, const vk::Url& url, const std::string& body, int expectedStatus,
              HttpResult& result, const ConnectionParameters* parameters, const bool* cancel = nullptr);

}  // namespace HttpHelpers
}  // namespace http
}  // namespace vk
