/*
 * Forwards to the zq::proxy::kestrune functions. Encipher and Decipher build a cipherer from the
 * IV text for a single call; the && keeps the pointer from being used unless createCipherer
 * succeeded, and the unique_ptr frees it on return.
 */
#include "KestruneSide.h"

#include <memory>

#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/KeyPhrases.h"

namespace kestruneside {

std::string SecretsFilePath() { return zq::proxy::kestrune::SecretsFilePath(); }

bool Encipher(const std::string& ivText, const std::vector<char>& data, std::vector<char>& out) {
  std::unique_ptr<zq::proxy::kestrune::AesCipherer> cipherer;
  return zq::proxy::kestrune::createCipherer(cipherer, ivText) && cipherer->encrypt(data, true, out);
}

bool Decipher(const std::string& ivText, const std::vector<char>& in, std::vector<char>& out) {
  std::unique_ptr<zq::proxy::kestrune::AesCipherer> cipherer;
  return zq::proxy::kestrune::createCipherer(cipherer, ivText) && cipherer->decrypt(in, out);
}

}  // namespace kestruneside
