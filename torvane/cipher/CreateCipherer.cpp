#include "torvane/cipher/CreateCipherer.h"

#include <vector>

#include "torvane/cipher/HexText.h"
#include "torvane/cipher/KeyPhrases.h"
#include "torvane/cipher/SecureWipe.h"
#include "vksystem/vkLogObject.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

namespace {

// The phrase and the key bytes as they pass through: wiped on every way out.
struct PhraseWork {
  std::string phrase;
  std::vector<char> bytes;
  ~PhraseWork() {
    SecureWipe(phrase);
    SecureWipe(bytes);
  }
};

// Decodes the key phrase into work.bytes; false for a phrase that is no key.
bool DecodePhrase(PhraseWork& work) {
  const std::size_t length = work.phrase.size();
  if (length != 32 && length != 48 && length != 64) return false;
  work.bytes.assign(length / 2, 0);
  if (DecodeHexPairs(work.phrase.data(), work.bytes.size(), work.bytes.data()) != work.bytes.size()) {
    SecureWipe(work.bytes);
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
  PhraseWork work;
  BuildKeyPhrase(work.phrase);
  if (!DecodePhrase(work)) {
    vk::vkCritical() << "Invalid cipher phrase";
    return false;
  }
  bool initialised = false;
  {
    AesKey key;
    key.set(work.bytes, AesModeCbc);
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
