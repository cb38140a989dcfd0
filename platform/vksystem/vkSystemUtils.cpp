#include "vksystem/vkSystemUtils.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace vk {

namespace {

struct TestClock {
  std::mutex mutex;
  int scale = 1;
  // Scaled milliseconds accumulated before the last change of scale, and the real
  // time of that change.
  int64_t scaledAtAnchor = 0;
  std::chrono::steady_clock::time_point anchor = std::chrono::steady_clock::now();
  int64_t advance = 0;
};

TestClock& testClock() {
  static TestClock clock;
  return clock;
}

int64_t realSinceAnchorMs(const TestClock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               clock.anchor)
      .count();
}

}  // namespace

int64_t vkSystemUtils::GetTimeBaseMs() {
  TestClock& clock = testClock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.scaledAtAnchor + realSinceAnchorMs(clock) * clock.scale + clock.advance;
}

uint64_t vkSystemUtils::GetSecElapsedSinceEpoch() {
  using namespace std::chrono;
  return uint64_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

int vkSystemUtils::GetIdealThreadCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count ? int(count) : 1;
}

namespace {

// Seeded with 256 bits: a single 32-bit seed would give two processes the same
// sequence of UUIDs once in about 2^32 starts.
std::mt19937_64 SeededEngine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

std::string vkSystemUtils::CreateUuid(bool withBraces) {
  static std::mutex mutex;
  static std::mt19937_64 engine = SeededEngine();
  uint64_t high, low;
  {
    std::lock_guard<std::mutex> lock(mutex);
    high = engine();
    low = engine();
  }
  high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;    // variant 1
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", unsigned(high >> 32),
                unsigned((high >> 16) & 0xffff), unsigned(high & 0xffff), unsigned(low >> 48),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return withBraces ? "{" + std::string(text) + "}" : std::string(text);
}

void vkSystemUtils::SetClockScaleForTests(int scale) {
  if (scale < 1) scale = 1;
  TestClock& clock = testClock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  clock.scaledAtAnchor += realSinceAnchorMs(clock) * clock.scale;
  clock.anchor = std::chrono::steady_clock::now();
  clock.scale = scale;
}

void vkSystemUtils::AdvanceClockForTests(int64_t milliseconds) {
  TestClock& clock = testClock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  clock.advance += milliseconds;
}

int vkSystemUtils::ClockScale() {
  TestClock& clock = testClock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.scale;
}

}  // namespace vk
