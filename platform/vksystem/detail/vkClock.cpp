/*
 * Derives a process-wide time in milliseconds from the steady clock, so wall-clock changes don't
 * move it.
 */
#include "vksystem/detail/vkClock.h"

namespace vk {
namespace detail {

Clock& Clock::instance() {
  static Clock clock;
  return clock;
}

int64_t Clock::realSinceAnchorMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mAnchor).count();
}

int64_t Clock::nowMs() {
  std::lock_guard<std::mutex> lock(mMutex);
  // With 500 accumulated, 200 ms since the anchor, scale 10 and advance 50: 500 + 2000 + 50 =
  // 2550.
  return mScaledAtAnchor + realSinceAnchorMs() * mScale + mAdvance;
}

int Clock::scale() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mScale;
}

}  // namespace detail
}  // namespace vk
