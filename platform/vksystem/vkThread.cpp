#include "vksystem/vkThread.h"

#include <chrono>
#include <thread>

#include "vksystem/detail/vkClock.h"

namespace vk {

void vkThread::msleep(unsigned long milliseconds) {
  const int scale = detail::Clock::instance().scale();
  std::this_thread::sleep_for(std::chrono::microseconds(milliseconds * 1000 / unsigned(scale)));
}

}  // namespace vk
