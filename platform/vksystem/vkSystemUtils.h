#pragma once

#include <cstdint>
#include <string>

namespace vk {

// Every member may be called from any thread.
class vkSystemUtils {
 public:
  // Milliseconds on a monotonic clock (never jumps back). Only differences between
  // readings mean anything.
  static int64_t GetTimeBaseMs();
  // Wall-clock seconds since the Unix epoch.
  static uint64_t GetSecElapsedSinceEpoch();
  // The number of threads the machine runs at once (at least 1).
  static int GetIdealThreadCount();
  // A new random (version 4) UUID in lower case, "{...}" with braces when asked,
  // drawn from the operating system's generator. The empty text when that
  // generator fails. Thread safe.
  static std::string CreateUuid(bool withBraces);
};

}  // namespace vk
