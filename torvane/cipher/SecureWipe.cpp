/*
 * Both forms skip empty input and leave the overwriting to OpenSSL's OPENSSL_cleanse.
 */
#include "torvane/cipher/SecureWipe.h"

#include <openssl/crypto.h>

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

void SecureWipe(void* data, std::size_t length) {
  if (data != nullptr && length != 0) OPENSSL_cleanse(data, length);
}

void SecureWipe(std::string& text) {
  // size() leaves out the terminating NUL.
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
}

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
