#pragma once

#include <memory>
#include <vector>

#include "torvane/cipher/CipherNamespace.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

// The cipher mode a key carries. Any other non-zero value is accepted by
// AesKey::set and makes a 16/24/32-byte key valid, but no cipherer can be made
// from it (AesCipherer::init fails with "Fail to init AES").
enum AesMode : int {
  AesModeNone = 0,
  AesModeCbc = 1,     // CBC with PKCS#7 padding
  AesModeCfb128 = 2,  // CFB with 128-bit feedback
  AesModeOfb = 3,
};

// What a key's length and mode make of it.
enum AesKeyType : int {
  AesKeyNone = 0,  // no bytes at all: the cipherer passes data through in clear
  AesKey128 = 1,
  AesKey192 = 2,
  AesKey256 = 3,
  AesKeyInvalid = 4,  // any other length, or 16/24/32 bytes with mode 0
};

// Raw AES key bytes and a mode, copied deeply. A new or cleared key holds one zero
// byte and mode 0, which is invalid rather than empty; only set() with an empty
// vector gives the empty (pass-through) key. Key bytes are overwritten with zeros
// whenever they are dropped (clear, set, assignment, destruction).
// A value type without shared state; one thread at a time per object.
class AesKey {
 public:
  AesKey();
  AesKey(const AesKey& other);
  AesKey& operator=(const AesKey& other);
  ~AesKey();

  void set(const std::vector<char>& bytes, int mode);
  void clear();

  // The key's own bytes, valid until the key is next changed or destroyed.
  const std::vector<char>& getBytes() const;
  int getMode() const;
  // True for 0 bytes, or 16, 24 or 32 bytes with a non-zero mode.
  bool isValid() const;
  AesKeyType getKeyType() const;

 private:
  struct Private;
  std::unique_ptr<Private> d;
};

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
