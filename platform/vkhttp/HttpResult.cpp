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

namespace {

// Where the authority of a URL begins when "scheme:" ends at `colon`: behind its two
// slashes, each of which may carry backslashes before it (JSON writers may escape
// "/" as "\/", and a JSON text quoted in another doubles the escape); npos when no
// two slashes follow.
size_t AuthorityStart(const std::string& text, size_t colon) {
  size_t at = colon + 1;
  for (int slash = 0; slash < 2; ++slash) {
    while (at < text.size() && text[at] == '\\') ++at;
    if (at >= text.size() || text[at] != '/') return std::string::npos;
    ++at;
  }
  return at;
}

// Where the password begins in the user part [start, end): behind its first ':',
// written as it is or percent-encoded ("%3A" of a user part encoded whole); npos
// when there is none.
size_t PasswordStart(const std::string& text, size_t start, size_t end) {
  for (size_t i = start; i < end; ++i) {
    if (text[i] == ':') return i + 1;
    if (text[i] == '%' && i + 2 < end && text[i + 1] == '3' && (text[i + 2] == 'A' || text[i + 2] == 'a')) {
      return i + 3;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string MaskUrlPasswords(const std::string& text) {
  static const char kMask[] = "*****";
  std::string out = text;
  size_t from = 0;
  for (;;) {
    const size_t colon = out.find(':', from);
    if (colon == std::string::npos) return out;
    from = colon + 1;
    const size_t start = AuthorityStart(out, colon);
    if (start == std::string::npos) continue;
    size_t end = start;
    while (end < out.size() && !std::strchr("/?# \t\r\n\"'<>", out[end])) ++end;
    // The user part ends at the authority's last "@": one that a server quotes
    // decoded may hold more.
    const size_t at = out.rfind('@', end - 1);
    if (at == std::string::npos || at < start) continue;
    const size_t password = PasswordStart(out, start, at);
    if (password == std::string::npos) continue;
    out.replace(password, at - password, kMask);
    from = password + sizeof(kMask) - 1;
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
