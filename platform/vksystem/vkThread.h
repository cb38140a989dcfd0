#pragma once

namespace vk {

class vkThread {
 public:
  // Sleeps the calling thread. Under a test clock scale (vkSystemUtils) the real
  // sleep is shortened by the same factor, so waits keep their meaning on the
  // time base.
  static void msleep(unsigned long milliseconds);
};

}  // namespace vk
