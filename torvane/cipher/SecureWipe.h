#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "torvane/cipher/CipherNamespace.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

// The one way this code base overwrites secrets (keys, IVs, phrases, password
// hashes, deciphered texts) before their memory is released or reused: the
// overwrite survives optimisation even when the buffer is never read again.
// Each form keeps the buffer's length; the string form leaves NUL characters.
void SecureWipe(void* data, std::size_t length);
void SecureWipe(std::string& text);

template <class Byte>
void SecureWipe(std::vector<Byte>& bytes) {
  static_assert(sizeof(Byte) == 1, "byte vectors only");
  if (!bytes.empty()) SecureWipe(bytes.data(), bytes.size());
}

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
