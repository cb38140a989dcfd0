#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace vk {
namespace detail {

// The time base behind vkSystemUtils::GetTimeBaseMs and vkThread::msleep, at real
// time. Tests speed it up or move it forward through setScale and advance, which
// only test code defines (tests/common/ClockControl.cpp): the shipped libraries
// carry no way to change their clock. Any thread.
class Clock {
 public:
  static Clock& instance();

  int64_t nowMs();
  int scale();
  // Test code only. A scale of N makes the time base and vkThread::msleep run N
  // times faster than real time, without moving the time base back (a scale below
  // 1 is 1); an advance moves it forward at once. Both hold for the whole process.
  void setScale(int scale);
  void advance(int64_t milliseconds);

 private:
  int64_t realSinceAnchorMs() const;

  std::mutex mMutex;
  int mScale = 1;
  // Scaled milliseconds accumulated before the last change of scale, and the real
  // time of that change.
  int64_t mScaledAtAnchor = 0;
  std::chrono::steady_clock::time_point mAnchor = std::chrono::steady_clock::now();
  int64_t mAdvance = 0;
};

}  // namespace detail
}  // namespace vk
