/*
 * Prepares a request's limits before a transfer and judges its answer afterwards. ApplyParameters
 * copies time-outs and the size limit into the request; CheckAnswer compares the status with the
 * expected one and, on a mismatch, fills the result's error text from the server's own error
 * object where there is one.
 */
#include "vkhttp/detail/HttpTransfer.h"

#include "vkjson/Json2Variant.h"
#include "vksystem/vkVariant.h"

namespace vk {
namespace http {
namespace detail {

namespace {

// Widens before multiplying, so 30 gives 30000; zero and negative values give 0.
long toMs(int seconds) { return seconds > 0 ? long(seconds) * 1000L : 0L; }

// "<error>: <reason>" from a CouchDB ({"error":"not_found","reason":"missing"}) or an
// Elasticsearch ({"error":{"type":...,"reason":...}} or {"error":"..."}) error answer.
std::string serverErrorText(const std::string& body) {
  vkVariant::vkVariantMapImpl answer;
  if (!json::Json2Variant::Convert(body, answer)) return std::string();
  const auto error = answer.find("error");
  if (error == answer.end()) return std::string();
  std::string name;
  std::string reason;
  // An object under "error" is the Elasticsearch form, with the reason inside it; otherwise the
  // reason stands beside "error".
  if (const vkVariant::vkVariantMapImpl* details = error->second.mapPtr()) {
    name = details->value<std::string>("type", "");
    reason = details->value<std::string>("reason", "");
  } else {
    name = error->second.toString();
    reason = answer.value<std::string>("reason", "");
  }
  if (name.empty()) return reason;
  return reason.empty() ? name : name + ": " + reason;
}

}  // namespace

void ApplyParameters(const HttpConnection::ConnectionParameters* parameters, Request& request) {
  const HttpConnection::ConnectionParameters defaults;
  const HttpConnection::ConnectionParameters& used = parameters ? *parameters : defaults;
  request.requestTimeoutMs = toMs(used.requestTimeoutSec);
  request.connectTimeoutMs = toMs(used.connectTimeoutSec);
  request.maxAnswerBytes = used.maxAnswerBytes;
}

bool CheckAnswer(HttpHelpers::HttpResult& result, int expectedStatus) {
  const int status = result.getStatusCode();
  // Without an answer the error text is left as it is.
  if (status == 0) return false;
  // An expected status of 0 accepts 200 to 299; another value must match exactly, so 200 fails
  // when 201 is expected.
  if (expectedStatus == 0 ? (status >= 200 && status < 300) : status == expectedStatus) return true;
  std::string text = serverErrorText(result.getAnswerText());
  if (text.empty()) text = "HTTP status " + std::to_string(status);
  result.getErrorText() = HttpHelpers::MaskUrlPasswords(text);
  return false;
}


}  // namespace detail
}  // namespace http
}  // namespace vk
