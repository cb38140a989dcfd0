#include "vkhttp/HttpResult.h"

#include "vkhttp/detail/HttpTransfer.h"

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

std::string HttpResult::getLoggableAnswerText() const { return detail::MaskUrlPasswords(*mAnswerText); }

void HttpResult::clear() {
  mStatusCode = 0;
  mErrorText->clear();
  mAnswerText->clear();
  mHeaders.clear();
}

}  // namespace HttpHelpers
}  // namespace http
}  // namespace vk
