#include "vksystem/vkSystemUtils.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "vksystem/detail/vkClock.h"
#include "vksystem/vkHex.h"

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

std::string vkSystemUtils::CreateUuid(bool withBraces) {
  // From the operating system's generator (through OpenSSL's): these ids name
  // processes and users' session schemas, so they must not be guessable from
  // earlier ones.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 1
  std::string text;
  text.reserve(38);
  if (withBraces) text += '{';
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    AppendHexByte(text, bytes[i]);
  }
  if (withBraces) text += '}';
  return text;
}

}  // namespace vk
