#include "torvane/cipher/CreateCipherer.h"

#include <vector>

#include "torvane/cipher/KeyPhrases.h"
#include "torvane/cipher/SecureWipe.h"
#include "vksystem/vkHex.h"
#include "vksystem/vkLogObject.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

namespace {

// The phrase and the key bytes as they pass through: wiped on every way out.
// Decodes the key phrase into bytes; false for a phrase that is no key.
bool DecodePhrase(const std::string& phrase, std::vector<char>& bytes) {
  const std::size_t length = phrase.size();
  if (length != 32 && length != 48 && length != 64) return false;
  bytes.assign(length / 2, 0);
  if (vk::DecodeHexPairs(phrase.data(), bytes.size(), bytes.data()) != bytes.size()) {
    SecureWipe(bytes);
    return false;
  }
  return true;
}

}  // namespace

bool createCipherer(std::unique_ptr<AesCipherer>& cipherer, const std::string& ivText) {
  if (cipherer) return false;
  std::unique_ptr<AesCipherer> made(new AesCipherer);

  // Read through this copy's own binding (not ProxyDb::GetKeyPhrase, which is
  // libTorvane's) so that libKestrune's copy reads libKestrune's phrase.
  WipedBuffer<std::string> phrase;
  WipedBuffer<std::vector<char>> bytes;
  BuildKeyPhrase(phrase.value);
  if (!DecodePhrase(phrase.value, bytes.value)) {
    vk::vkCritical() << "Invalid cipher phrase";
    return false;
  }
  bool initialised = false;
  {
    AesKey key;
    key.set(bytes.value, AesModeCbc);
    std::vector<char> iv;
    AesCipherer::ivFromText(ivText, iv);
    initialised = made->init(key, iv);
    SecureWipe(iv);
  }
  if (!initialised) {
    vk::vkCritical() << "Fail to init cipherer";
    return false;
  }
  cipherer = std::move(made);
  return true;
}

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
