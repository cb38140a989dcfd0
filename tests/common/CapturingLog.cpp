/*
 * Keeps log messages in memory for tests to query; since each instance restores the one it
 * replaced, nested instances must end in reverse order of creation.
 */
#include "common/CapturingLog.h"

namespace zqtest {

CapturingLog::CapturingLog() : mPrevious(vk::vkLog::msInstance) { vk::vkLog::msInstance = this; }

CapturingLog::~CapturingLog() { vk::vkLog::msInstance = mPrevious; }

void CapturingLog::Write(const std::string& text, vk::vkLogType level, const std::string& category) {
  std::lock_guard<std::mutex> lock(mEntriesMutex);
  mEntries.push_back({text, level, category});
}

std::vector<CapturingLog::Entry> CapturingLog::entries() const {
  std::lock_guard<std::mutex> lock(mEntriesMutex);
  return mEntries;
}

std::vector<std::string> CapturingLog::texts(vk::vkLogType level) const {
  std::vector<std::string> result;
  // entries() locks and returns a copy, so the loop runs without the mutex; holding it here too
  // would lock a non-recursive mutex twice.
  for (const Entry& entry : entries()) {
    if (entry.level == level) result.push_back(entry.text);
  }
  return result;
}

bool CapturingLog::has(vk::vkLogType level, const std::string& text) const {
  for (const Entry& entry : entries()) {
    if (entry.level == level && entry.text == text) return true;
  }
  return false;
}

bool CapturingLog::hasPrefix(vk::vkLogType level, const std::string& prefix) const {
  for (const Entry& entry : entries()) {
    // A text shorter than the prefix compares unequal, and an empty prefix matches any message at
    // the level.
    if (entry.level == level && entry.text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void CapturingLog::clear() {
  std::lock_guard<std::mutex> lock(mEntriesMutex);
  mEntries.clear();
}

}  // namespace zqtest
