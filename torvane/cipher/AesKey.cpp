#include "torvane/cipher/AesKey.h"

#include "torvane/cipher/SecureWipe.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

struct AesKey::Private {
  std::vector<char> bytes = std::vector<char>(1, 0);
  int mode = AesModeNone;
};

AesKey::AesKey() : d(new Private) {}

AesKey::AesKey(const AesKey& other) : AesKey() { set(other.d->bytes, other.d->mode); }

AesKey& AesKey::operator=(const AesKey& other) {
  // Clearing first would wipe the source as well.
  if (this != &other) set(other.d->bytes, other.d->mode);
  return *this;
}

AesKey::~AesKey() { clear(); }

void AesKey::set(const std::vector<char>& bytes, int mode) {
  // set(getBytes(), mode) changes the mode only; clearing first would lose the key.
  if (&bytes == &d->bytes) {
    d->mode = mode;
    return;
  }
  clear();
  // The storage holds no secret after clear(), so a reallocation here drops none.
  d->bytes.assign(bytes.begin(), bytes.end());
  d->mode = mode;
}

void AesKey::clear() {
  SecureWipe(d->bytes);
  d->bytes.resize(1);
  d->mode = AesModeNone;
}

const std::vector<char>& AesKey::getBytes() const { return d->bytes; }

int AesKey::getMode() const { return d->mode; }

bool AesKey::isValid() const { return getKeyType() != AesKeyInvalid; }

AesKeyType AesKey::getKeyType() const {
  const std::size_t length = d->bytes.size();
  if (length == 0) return AesKeyNone;
  if (d->mode == AesModeNone) return AesKeyInvalid;
  switch (length) {
    case 16: return AesKey128;
    case 24: return AesKey192;
    case 32: return AesKey256;
    default: return AesKeyInvalid;
  }
}

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
