#pragma once

#include <chrono>

namespace vk {

// Measures elapsed time on the monotonic clock, with sub-millisecond resolution.
class vkHighResTimer {
 public:
  void start() { mStart = std::chrono::steady_clock::now(); }
  // Milliseconds since the last start (since construction without one).
  double getElapsedTimeInMilliSec() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mStart).count();
  }

 private:
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

}  // namespace vk
