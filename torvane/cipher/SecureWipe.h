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

// A secret buffer that is wiped when the holder ends, on every way out of a scope.
template <class Buffer>
struct WipedBuffer {
  Buffer value;
  WipedBuffer() = default;
  explicit WipedBuffer(std::size_t size) : value(size, typename Buffer::value_type()) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { SecureWipe(value); }
};

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
