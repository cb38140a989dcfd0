#pragma once

#include <mutex>
#include <set>
#include <string>

#include "vksystem/vkExport.h"

namespace vk {

// Levels a message is written at. The log objects also use 4 for "switched off",
// which is why the type has a fixed underlying type: every int is a valid value.
enum vkLogType : int {
  vkLogDebug = 0,
  vkLogInformation = 1,
  vkLogWarning = 2,
  vkLogCritical = 3,
};

// The process-wide log instance. The program that loads the libraries creates one
// (or a subclass) and publishes it in msInstance; while msInstance is null, log
// objects write through WriteToStd. Every member may be called from any thread;
// each message is written as one unit.
class VK_API vkLog {
 public:
  // The published instance, or null. Set it before starting threads that log and
  // clear it before destroying the instance.
  static vkLog* msInstance;

  vkLog();
  virtual ~vkLog();

  // Writes one message through this instance. The base class writes a line to
  // standard error; subclasses send it elsewhere.
  virtual void Write(const std::string& text, vkLogType level, const std::string& category);

  // Writes one message to the standard streams without any instance: debug and
  // information to standard output, warning and critical to standard error.
  static void WriteToStd(const std::string& text, vkLogType level, const std::string& category);

  // The line layout shared by both writers: "<time> <level mark> [category] text".
  static std::string FormatLine(const std::string& text, vkLogType level, const std::string& category);

  // Level switches; all levels are on for a new instance.
  bool isLevelEnabled(vkLogType level) const;
  void setLevelEnabled(vkLogType level, bool enabled);

  // Debug categories whose messages are dropped (exact, case-sensitive names).
  bool isCategoryMuted(const std::string& category) const;
  void setCategoryMuted(const std::string& category, bool muted);

  // A text written once, at debug level with no category, by the next debug log
  // object made while debug is on (for example a banner collected before start-up).
  void setPendingText(const std::string& text);
  std::string pendingText() const;
  // Writes the pending text through Write and clears it, as one step with respect
  // to other threads, so that it is written once. Does nothing when it is empty.
  void flushPendingText();

 private:
  mutable std::mutex mMutex;
  bool mEnabled[4] = {true, true, true, true};
  std::set<std::string> mMutedCategories;
  std::string mPendingText;
};

}  // namespace vk
