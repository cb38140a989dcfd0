#pragma once

#include <sstream>
#include <string>

#include "vksystem/vkLog.h"

namespace vk {

// Collects one message with stream insertion and writes it, as one unit, when it
// goes out of scope: through its log instance, or through vkLog::WriteToStd when it
// has none. Level 4 marks an object whose level is switched off: it writes nothing.
// Made, filled and ended by one thread, usually within one statement.
class vkLogObject {
 public:
  vkLogObject(vkLog* log, vkLogType level, const char* category);
  vkLogObject(vkLog* log, vkLogType level);
  vkLogObject(vkLogObject&& other) noexcept;
  vkLogObject(const vkLogObject&) = delete;
  vkLogObject& operator=(const vkLogObject&) = delete;
  vkLogObject& operator=(vkLogObject&&) = delete;
  ~vkLogObject();

  template <class T>
  vkLogObject& operator<<(const T& value) {
    if (mLevel > vkLogCritical) return *this;
    mText << value;
    mHasText = true;
    return *this;
  }
  // A null text is written as "[NullPtr]".
  vkLogObject& operator<<(const char* value);
  vkLogObject& operator<<(char* value) { return *this << static_cast<const char*>(value); }

 private:
  std::string mCategory;
  vkLog* mLog;
  std::stringstream mText;
  vkLogType mLevel;
  bool mHasText;
};

vkLogObject vkCritical();
vkLogObject vkWarning();
vkLogObject vkInformation();
// A debug message under a category (null for none). Writes the log instance's
// pending text first, even when the category is muted.
vkLogObject vkDebug(const char* category);

}  // namespace vk
