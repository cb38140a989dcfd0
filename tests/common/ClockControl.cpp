#include "common/ClockControl.h"

#include "vksystem/detail/vkClock.h"

// The clock's controls are defined here, in test code, so that no shipped library
// carries them.
namespace vk {
namespace detail {

void Clock::setScale(int scale) {
  if (scale < 1) scale = 1;
  std::lock_guard<std::mutex> lock(mMutex);
  mScaledAtAnchor += realSinceAnchorMs() * mScale;
  mAnchor = std::chrono::steady_clock::now();
  mScale = scale;
}

void Clock::advance(int64_t milliseconds) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAdvance += milliseconds;
}

}  // namespace detail
}  // namespace vk

namespace zqtest {

void SetClockScaleForTests(int scale) { vk::detail::Clock::instance().setScale(scale); }

void AdvanceClockForTests(int64_t milliseconds) { vk::detail::Clock::instance().advance(milliseconds); }

}  // namespace zqtest
