#include "vkhttp/HttpResult.h"

#include <cstring>

namespace vk {
namespace http {
namespace HttpHelpers {

HttpResult::HttpResult() : mErrorText(&mOwnErrorText), mAnswerText(&mOwnAnswerText) {}

HttpResult::HttpResult(std::string* errorText, std::string* answerText)
    : mErrorText(errorText ? errorText : &mOwnErrorText), mAnswerText(answerText ? answerText : &mOwnAnswerText) {}

void HttpResult::setErrorTextStorage(std::string* errorText) { mErrorText = errorText ? errorText : &mOwnErrorText; }

void HttpResult::setAnswerTextStorage(std::string* answerText) {
  mAnswerText = answerText ? answerText : &mOwnAnswerText;
}

const std::string* HttpResult::findHeader(const std::string& lowerCaseName) const {
  const auto found = mHeaders.find(lowerCaseName);
  return found == mHeaders.end() ? nullptr : &found->second;
}

std::string HttpResult::getLoggableAnswerText() const { return MaskUrlPasswords(*mAnswerText); }

std::string MaskUrlPasswords(const std::string& text) {
  static const char kMask[] = "*****";
  std::string out = text;
  size_t from = 0;
  for (;;) {
    const size_t scheme = out.find("://", from);
    if (scheme == std::string::npos) return out;
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < out.size() && !std::strchr("/?#@ \t\r\n\"'<>", out[end])) ++end;
    from = start;
    if (end >= out.size() || out[end] != '@') continue;
    const size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon > end) continue;
    out.replace(colon + 1, end - colon - 1, kMask);
    from = colon + 1 + sizeof(kMask) - 1 + 1;
  }
}

void HttpResult::clear() {
  mStatusCode = 0;
  mErrorText->clear();
  mAnswerText->clear();
  mHeaders.clear();
}

}  // namespace HttpHelpers
}  // namespace http
}  // namespace vk
