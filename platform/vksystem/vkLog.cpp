/*
 * Formats messages into single lines and writes them to the standard streams, and keeps the
 * switches that the log objects consult beforehand. Both writers go through FormatLine and then
 * writeLine; neither checks the level or category switches, so filtering is up to the caller. Two
 * separate locks are in play: one per instance for switches and pending text, and one for the
 * process that guards output.
 */
#include "vksystem/vkLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vk {

vkLog* vkLog::msInstance = nullptr;

namespace {

// Being a local static, the mutex is built on first use, so code that logs while other globals are
// still being constructed finds it ready.
std::mutex& stdMutex() {
  static std::mutex mutex;
  return mutex;
}

const char* levelMark(vkLogType level) {
  switch (level) {
    case vkLogDebug: return "D";
    case vkLogInformation: return "I";
    case vkLogWarning: return "W";
    case vkLogCritical: return "C";
    default: return "?";
  }
}

// One lock serves both streams, so lines from several threads do not mix even when both go to the
// same terminal.
void writeLine(FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> lock(stdMutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Guards the index into the four-element mEnabled, since a vkLogType can hold any int, such as 4.
bool validLevel(vkLogType level) { return level >= vkLogDebug && level <= vkLogCritical; }

}  // namespace

vkLog::vkLog() = default;
vkLog::~vkLog() = default;

std::string vkLog::FormatLine(const std::string& text, vkLogType level, const std::string& category) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const int millis = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char stamp[64];
  // tm counts years from 1900 and months from 0, so 125 and 0 print as 2025-01.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  std::string line = stamp;
  line += ' ';
  line += levelMark(level);
  line += ' ';
  if (!category.empty()) {
    line += '[';
    line += category;
    line += "] ";
  }
  line += text;
  line += '\n';
  return line;
}

void vkLog::Write(const std::string& text, vkLogType level, const std::string& category) {
  writeLine(stderr, FormatLine(text, level, category));
}

void vkLog::WriteToStd(const std::string& text, vkLogType level, const std::string& category) {
  writeLine(level >= vkLogWarning ? stderr : stdout, FormatLine(text, level, category));
}

bool vkLog::isLevelEnabled(vkLogType level) const {
  if (!validLevel(level)) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  return mEnabled[level];
}

void vkLog::setLevelEnabled(vkLogType level, bool enabled) {
  if (!validLevel(level)) return;
  std::lock_guard<std::mutex> lock(mMutex);
  mEnabled[level] = enabled;
}

bool vkLog::isCategoryMuted(const std::string& category) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMutedCategories.count(category) != 0;
}

void vkLog::setCategoryMuted(const std::string& category, bool muted) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (muted) {
    mMutedCategories.insert(category);
  } else {
    mMutedCategories.erase(category);
  }
}

void vkLog::setPendingText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPendingText = text;
}

std::string vkLog::pendingText() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPendingText;
}

void vkLog::flushPendingText() {
  // Taken under the lock and written outside it, so that Write (a virtual call
  // that may itself log) never runs with the instance locked.
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPendingText.empty()) return;
    // The swap leaves the member empty, so a second caller returns at the test above.
    text.swap(mPendingText);
  }
  Write(text, vkLogDebug, std::string());
}

}  // namespace vk
