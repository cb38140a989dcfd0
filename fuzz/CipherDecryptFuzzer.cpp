// AesCipherer::decrypt over arbitrary buffers, pass-through and keyed (CBC, CFB-128,
// OFB at 128, 192 and 256 bits). The first input byte picks the cipherer, the rest
// is the buffer, handed over in an allocation of exactly its size so that any read
// past it is caught. Also checked: both output element types give the same result,
// and enciphering the buffer then deciphering it gives it back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "torvane/cipher/AesCipherer.h"
#include "vksystem/vkLog.h"

using zq::proxy::AesCipherer;
using zq::proxy::AesKey;

namespace {

// Decrypt logs a line for most bad buffers; writing them would only slow the run.
class QuietLog : public vk::vkLog {
 public:
  void Write(const std::string&, vk::vkLogType, const std::string&) override {}
};

constexpr int kCipherers = 10;

// 0: the empty key; 1 to 9: CBC, CFB-128, OFB, each at 128, 192 and 256 bits.
const AesCipherer& Cipherer(int index) {
  static const std::vector<AesCipherer> cipherers = [] {
    const std::vector<char> iv = {'\xa0', '\xa1', '\xa2', '\xa3', '\xa4', '\xa5', '\xa6', '\xa7',
                                  '\xa8', '\xa9', '\xaa', '\xab', '\xac', '\xad', '\xae', '\xaf'};
    std::vector<AesCipherer> made;
    AesKey key;
    key.set({}, zq::proxy::AesModeNone);
    made.emplace_back(key, iv);
    for (int i = 1; i < kCipherers; ++i) {
      std::vector<char> bytes(static_cast<std::size_t>(16 + 8 * ((i - 1) % 3)));
      for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>(b);
      key.set(bytes, 1 + (i - 1) / 3);
      made.emplace_back(key, iv);
    }
    return made;
  }();
  return cipherers[static_cast<std::size_t>(index)];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static QuietLog log;
  vk::vkLog::msInstance = &log;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const AesCipherer& cipherer = Cipherer(data[0] % kCipherers);
  const bool checksum = (data[0] & 0x80) != 0;
  const std::vector<char> buffer(data + 1, data + size);
  const int length = static_cast<int>(buffer.size());

  std::vector<char> plain;
  std::vector<signed char> signedPlain;
  const bool deciphered = cipherer.decrypt(buffer, plain);
  const bool signedDeciphered = cipherer.decrypt(buffer.data(), length, signedPlain);
  if (deciphered != signedDeciphered) __builtin_trap();
  // A failure hands nothing deciphered out.
  if (!deciphered && (!plain.empty() || !signedPlain.empty())) __builtin_trap();
  if (deciphered && (plain.size() != signedPlain.size() ||
                     (!plain.empty() && std::memcmp(plain.data(), signedPlain.data(), plain.size()) != 0))) {
    __builtin_trap();
  }

  std::vector<char> framed;
  if (!cipherer.encrypt(buffer, checksum, framed)) __builtin_trap();
  std::vector<char> back;
  if (!cipherer.decrypt(framed, back)) __builtin_trap();
  if (!buffer.empty() && back != buffer) __builtin_trap();
  return 0;
}
