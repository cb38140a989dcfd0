#include "vksystem/vkSystemUtils.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "vksystem/detail/vkClock.h"

namespace vk {

int64_t vkSystemUtils::GetTimeBaseMs() { return detail::Clock::instance().nowMs(); }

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

}  // namespace vk
