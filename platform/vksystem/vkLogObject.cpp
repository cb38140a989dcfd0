/*
 * Makes a message object for each log call and writes its collected text from the destructor. The
 * factory functions consult the published instance at creation and encode the outcome in the
 * object: a log to write through, none for the standard streams, or the switched-off level, which
 * makes insertions and the destructor do nothing. Changing a switch later does not affect an
 * object already made.
 */
#include "vksystem/vkLogObject.h"

namespace vk {

namespace {

constexpr vkLogType kSwitchedOff = static_cast<vkLogType>(4);

vkLogObject levelObject(vkLogType level) {
  vkLog* log = vkLog::msInstance;
  if (!log) return vkLogObject(nullptr, level);
  if (!log->isLevelEnabled(level)) return vkLogObject(nullptr, kSwitchedOff);
  return vkLogObject(log, level);
}

}  // namespace

vkLogObject::vkLogObject(vkLog* log, vkLogType level, const char* category)
    : mCategory(category ? category : ""),
      mLog(log),
      mText(std::ios_base::in | std::ios_base::out),
      mLevel(level),
      mHasText(false) {}

vkLogObject::vkLogObject(vkLog* log, vkLogType level) : vkLogObject(log, level, nullptr) {}

vkLogObject::vkLogObject(vkLogObject&& other) noexcept
    : mCategory(std::move(other.mCategory)),
      mLog(other.mLog),
      mText(std::move(other.mText)),
      mLevel(other.mLevel),
      mHasText(other.mHasText) {
  // The moved-from object must not write the message a second time.
  other.mHasText = false;
}

vkLogObject::~vkLogObject() {
  // An object that received no insertion writes no line, not even an empty one.
  if (!mHasText || mLevel > vkLogCritical) return;
  const std::string text = mText.str();
  if (mLog) {
    mLog->Write(text, mLevel, mCategory);
  } else {
    vkLog::WriteToStd(text, mLevel, mCategory);
  }
}

vkLogObject& vkLogObject::operator<<(const char* value) {
  if (mLevel > vkLogCritical) return *this;
  // Inserting a null char pointer into a standard stream is undefined, hence the test.
  if (value) {
    mText << value;
  } else {
    mText << "[NullPtr]";
  }
  mHasText = true;
  return *this;
}

vkLogObject vkCritical() { return levelObject(vkLogCritical); }
vkLogObject vkWarning() { return levelObject(vkLogWarning); }
vkLogObject vkInformation() { return levelObject(vkLogInformation); }

vkLogObject vkDebug(const char* category) {
  vkLog* log = vkLog::msInstance;
  if (!log) return vkLogObject(nullptr, vkLogDebug, category);
  if (!log->isLevelEnabled(vkLogDebug)) return vkLogObject(nullptr, kSwitchedOff);
  // Reached only with debug on, so a pending text waits while the level is off.
  log->flushPendingText();
  if (category && log->isCategoryMuted(category)) return vkLogObject(nullptr, kSwitchedOff);
  return vkLogObject(log, vkLogDebug, category);
}

}  // namespace vk
