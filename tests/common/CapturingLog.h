#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vksystem/vkLog.h"

namespace zqtest {

// A log instance that records every message, published as vk::vkLog::msInstance
// for its lifetime (the previous instance comes back when it ends).
class CapturingLog : public vk::vkLog {
 public:
  struct Entry {
    std::string text;
    vk::vkLogType level;
    std::string category;
  };

  CapturingLog();
  ~CapturingLog() override;

  void Write(const std::string& text, vk::vkLogType level, const std::string& category) override;

  std::vector<Entry> entries() const;
  // The texts written at a level, in order.
  std::vector<std::string> texts(vk::vkLogType level) const;
  // True when some message at the level equals the text (has) or starts with it.
  bool has(vk::vkLogType level, const std::string& text) const;
  bool hasPrefix(vk::vkLogType level, const std::string& prefix) const;
  void clear();

 private:
  mutable std::mutex mEntriesMutex;
  std::vector<Entry> mEntries;
  vk::vkLog* mPrevious;
};

}  // namespace zqtest
