/*
 * Puts every request through exchange, which fills a detail::Request, runs the transfer on the
 * caller's connection and then judges the status. The public functions differ in method, body and
 * expected status; bodies given as a variant map are first turned into text by sendObject. The
 * getters for an object or an array add a second stage that parses the answer text kept in the
 * result, so a request answered with 200 can still return false.
 */
#include "vkhttp/HttpHelpers.h"

#include "vkhttp/detail/HttpTransfer.h"
#include "vkjson/Json2Qt.h"
#include "vkjson/Json2Variant.h"

namespace vk {
namespace http {
namespace HttpHelpers {

namespace {

bool exchange(HttpConnection& connection, const vk::Url& url, const char* method, const char* body, size_t length,
              int expectedStatus, HttpResult& result, const ConnectionParameters* parameters, const bool* cancel) {
  detail::Request request;
  request.method = method;
  request.body = body;
  // A null body forces the length to 0, whatever the caller passed with it.
  request.bodyLength = body ? length : 0;
  request.cancel = cancel;
  detail::ApplyParameters(parameters, request);
  if (!detail::Transfer::Run(connection, url, request, result)) return false;
  // Reached only when the transfer succeeded. With expectedStatus 201 an answer of 200 fails here,
  // while 0 accepts both.
  return detail::CheckAnswer(result, expectedStatus);
}

bool sendObject(HttpConnection& connection, const vk::Url& url, const char* method,
                const vkVariant::vkVariantMapImpl& body, int expectedStatus, HttpResult& result,
                const ConnectionParameters* parameters, const bool* cancel) {
  std::string text;
  if (!json::Json2Variant::Convert(body, text)) {
    // This path never reaches exchange, so the result is emptied here; otherwise the caller would
    // read the status of an earlier request as the outcome of this one.
    result.clear();
    result.getErrorText() = "the body cannot be written as JSON";
    return false;
  }
  // The request keeps only a pointer to the bytes, so text has to live until exchange returns.
  return exchange(connection, url, method, text.data(), text.size(), expectedStatus, result, parameters, cancel);
}

}  // namespace

bool HttpHead(HttpConnection& connection, const vk::Url& url, HttpResult& result,
              const ConnectionParameters* parameters, const bool* cancel) {
  // A 404 returns false just as a failed transfer does; the caller tells them apart by the status
  // in result, which is 0 when no answer came.
  return exchange(connection, url, "HEAD", nullptr, 0, 0, result, parameters, cancel);
}

bool HttpDelete(HttpConnection& connection, const vk::Url& url, HttpResult& result,
                const ConnectionParameters* parameters, const bool* cancel) {
  return exchange(connection, url, "DELETE", nullptr, 0, 0, result, parameters, cancel);
}

bool HttpGetJson(HttpConnection& connection, const vk::Url& url, vkVariant::vkVariantMapImpl& out,
                 HttpResult& result, const ConnectionParameters* parameters, const bool* cancel) {
  out.clear();
  if (!exchange(connection, url, "GET", nullptr, 0, 0, result, parameters, cancel)) return false;
  if (json::Json2Variant::Convert(result.getAnswerText(), out)) return true;
  // Drops whatever the failed conversion may have left in out. The status and answer text stay in
  // result, so a body of [1] sent with 200 gives false beside status 200.
  out.clear();
  result.getErrorText() = "the answer is not a JSON object";
  return false;
}

bool HttpGetJson(HttpConnection& connection, const vk::Url& url, vkVariant::vkVariantListImpl& out,
                 HttpResult& result, const ConnectionParameters* parameters, const bool* cancel) {
  out.clear();
  if (!exchange(connection, url, "GET", nullptr, 0, 0, result, parameters, cancel)) return false;
  // The list overload of Convert is chosen by the type of out, so here a body of {} is the one
  // that fails.
  if (json::Json2Variant::Convert(result.getAnswerText(), out)) return true;
  out.clear();
  result.getErrorText() = "the answer is not a JSON array";
  return false;
}

bool HttpGetJson(HttpConnection& connection, const vk::Url& url, std::string& out, HttpResult& result,
                 const ConnectionParameters* parameters, const bool* cancel) {
  out.clear();
  if (!exchange(connection, url, "GET", nullptr, 0, 0, result, parameters, cancel)) return false;
  // Copied, so the text remains readable in result as well.
  out = result.getAnswerText();
  return true;
}

bool HttpGetJson(HttpConnection& connection, const vk::Url& url, QVariantMap& out, HttpResult& result,
                 const ConnectionParameters* parameters, const bool* cancel) {
  out.clear();
  vkVariant::vkVariantMapImpl object;
  // The type of object selects the variant map overload, so this is not a recursion. When it
  // fails, out stays empty and result already holds the error text.
  if (!HttpGetJson(connection, url, object, result, parameters, cancel)) return false;
  json::Json2Qt::Convert(object, out);
  return true;
}

bool HttpPutJson(HttpConnection& connection, const vk::Url& url, const char* body, size_t length,
                 int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                 const bool* cancel) {
  // The bytes go out unparsed: malformed JSON is not noticed here and is left for the server to
  // reject.
  return exchange(connection, url, "PUT", body, length, expectedStatus, result, parameters, cancel);
}

bool HttpPutJson(HttpConnection& connection, const vk::Url& url, const vkVariant::vkVariantMapImpl& body,
                 int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                 const bool* cancel) {
  return sendObject(connection, url, "PUT", body, expectedStatus, result, parameters, cancel);
}

bool HttpPostJson(HttpConnection& connection, const vk::Url& url, const char* body, size_t length,
                  int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                  const bool* cancel) {
  return exchange(connection, url, "POST", body, length, expectedStatus, result, parameters, cancel);
}

bool HttpPostJson(HttpConnection& connection, const vk::Url& url, const vkVariant::vkVariantMapImpl& body,
                  int expectedStatus, HttpResult& result, const ConnectionParameters* parameters,
                  const bool* cancel) {
  return sendObject(connection, url, "POST", body, expectedStatus, result, parameters, cancel);
}

bool HttpPost(HttpConnection& connection, const vk::Url& url, const std::string& body, int expectedStatus,
              HttpResult& result, const ConnectionParameters* parameters, const bool* cancel) {
  // data() is not null even for an empty string, so an empty body reaches exchange as a valid
  // pointer with length 0.
  return exchange(connection, url, "POST", body.data(), body.size(), expectedStatus, result, parameters, cancel);
}

}  // namespace HttpHelpers
}  // namespace http
}  // namespace vk
