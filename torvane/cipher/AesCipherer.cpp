#include "torvane/cipher/AesCipherer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "torvane/cipher/SecureWipe.h"
#include "vksystem/vkLogObject.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

namespace {

constexpr std::size_t kIvSize = 16;
constexpr std::size_t kDigestSize = 16;
constexpr std::size_t kBlockSize = 16;
constexpr unsigned char kChecksumFlag = 0x80;
constexpr unsigned char kPaddingMask = 0x7F;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The digest of the plain data travels with it, so it is wiped like the data.
struct Digest {
  unsigned char bytes[kDigestSize] = {};
  ~Digest() { SecureWipe(bytes, sizeof bytes); }
};

bool Md5(const void* data, std::size_t length, unsigned char* digest) {
  return EVP_Digest(data, length, digest, nullptr, EVP_md5(), nullptr) == 1;
}

const EVP_CIPHER* SelectCipher(AesKeyType type, int mode) {
  switch (mode) {
    case AesModeCbc:
      return type == AesKey128 ? EVP_aes_128_cbc() : type == AesKey192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case AesModeCfb128:
      return type == AesKey128 ? EVP_aes_128_cfb128()
             : type == AesKey192 ? EVP_aes_192_cfb128()
                                 : EVP_aes_256_cfb128();
    case AesModeOfb:
      return type == AesKey128 ? EVP_aes_128_ofb() : type == AesKey192 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
    default:
      return nullptr;
  }
}

const unsigned char* Bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }

template <class Byte>
unsigned char* Bytes(std::vector<Byte>& out) {
  return reinterpret_cast<unsigned char*>(out.data());
}

// Once a call has written into its output, a failure wipes and empties it: part of
// a result, deciphered bytes above all, never outlives a false. Armed at the first
// write, so a call that fails before it leaves the output as it was.
template <class Byte>
class OutputGuard {
 public:
  explicit OutputGuard(std::vector<Byte>& out) : mOut(out) {}
  ~OutputGuard() {
    if (!mArmed) return;
    SecureWipe(mOut);
    mOut.clear();
  }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

  // Arms and sizes the output. A vector too small for the size would reallocate
  // and release its old block, which may hold earlier secrets of the caller (in its
  // capacity beyond its size as well): the output moves to a new block instead and
  // the old one is wiped whole before it goes back to the allocator.
  std::vector<Byte>& arm(std::size_t size) {
    mArmed = true;
    if (size > mOut.capacity()) {
      std::vector<Byte> grown(size);
      mOut.resize(mOut.capacity());
      SecureWipe(mOut);
      mOut.swap(grown);
    } else {
      mOut.resize(size);
    }
    return mOut;
  }
  bool succeed() {
    mArmed = false;
    return true;
  }

 private:
  std::vector<Byte>& mOut;
  bool mArmed = false;
};

// The checksum guards deciphered data: compared in constant time, it tells nothing
// about how many of its bytes matched.
bool SameDigest(const unsigned char* computed, const void* carried) {
  return CRYPTO_memcmp(computed, carried, kDigestSize) == 0;
}

}  // namespace

struct AesCipherer::Private {
  const EVP_CIPHER* cipher = nullptr;
  AesKey key;
  std::vector<char> iv;
  bool keyed = false;
  bool ready = false;

  void reset() {
    SecureWipe(iv);
    cipher = nullptr;
    keyed = false;
    ready = false;
  }
  bool fail() {
    reset();
    return false;
  }
  const unsigned char* keyBytes() const { return Bytes(key.getBytes().data()); }
  const unsigned char* ivBytes() const { return Bytes(iv.data()); }
};

AesCipherer::AesCipherer() : d(new Private) {}

AesCipherer::AesCipherer(const AesKey& key, const std::vector<char>& iv) : AesCipherer() { init(key, iv); }

AesCipherer::AesCipherer(const AesCipherer& other) : AesCipherer() { init(other.d->key, other.d->iv); }

AesCipherer& AesCipherer::operator=(const AesCipherer& other) {
  // Resetting first would wipe the source's IV as well.
  if (this == &other) return *this;
  d->reset();
  init(other.d->key, other.d->iv);
  return *this;
}

AesCipherer::~AesCipherer() {
  SecureWipe(d->iv);
  d->key.clear();
}

bool AesCipherer::init(const AesKey& key, const std::vector<char>& iv) {
  d->reset();
  // The old IV is zeroed, so a reallocation here releases no secret.
  d->iv.assign(iv.begin(), iv.end());
  d->key = key;

  if (d->key.getBytes().empty()) {
    d->ready = true;
    return true;
  }
  const AesKeyType type = d->key.getKeyType();
  if (type == AesKeyInvalid) {
    vk::vkCritical() << "Invalid AES key";
    return d->fail();
  }
  d->ready = true;
  d->keyed = true;
  if (d->iv.size() != kIvSize) {
    vk::vkCritical() << "Wrong AES IVec size : " << d->iv.size();
    d->ready = false;
  }
  d->cipher = SelectCipher(type, d->key.getMode());
  if (d->cipher == nullptr) {
    vk::vkCritical() << "Fail to init AES";
    return d->fail();
  }
  if (d->ready) return true;
  return d->fail();
}

bool AesCipherer::isReady() const { return d->ready; }

void AesCipherer::ivFromText(const std::string& text, std::vector<char>& iv) {
  SecureWipe(iv);
  iv.assign(kIvSize, 0);
  // Without MD5 (an OpenSSL without the algorithm) no IV of the right size comes
  // out, so init refuses it rather than cipher under a zero IV.
  if (!text.empty() && !Md5(text.data(), text.size(), Bytes(iv))) {
    SecureWipe(iv);
    iv.clear();
  }
}

bool AesCipherer::encrypt(const std::vector<char>& in, bool checksum, std::vector<char>& out) const {
  if (!d->ready) return false;
  if (in.empty()) return true;
  if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return encryptTo(in.data(), static_cast<int>(in.size()), checksum, out);
}

bool AesCipherer::encrypt(const char* data, int length, bool checksum, std::vector<char>& out) const {
  return encryptTo(data, length, checksum, out);
}

bool AesCipherer::encrypt(const char* data, int length, bool checksum, std::vector<signed char>& out) const {
  return encryptTo(data, length, checksum, out);
}

bool AesCipherer::decrypt(const std::vector<char>& in, std::vector<char>& out) const {
  if (!d->ready) return false;
  if (in.empty()) return true;
  if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return decryptTo(in.data(), static_cast<int>(in.size()), out);
}

bool AesCipherer::decrypt(const char* data, int length, std::vector<char>& out) const {
  return decryptTo(data, length, out);
}

bool AesCipherer::decrypt(const char* data, int length, std::vector<signed char>& out) const {
  return decryptTo(data, length, out);
}

template <class Byte>
bool AesCipherer::encryptTo(const char* data, int length, bool checksum, std::vector<Byte>& out) const {
  if (!d->ready) return false;
  if (length == 0) return true;
  if (length < 0) return false;
  const std::size_t dataSize = static_cast<std::size_t>(length);
  const std::size_t checksumSize = checksum ? kDigestSize : 0;

  Digest digest;
  if (checksum && !Md5(data, dataSize, digest.bytes)) return false;

  OutputGuard<Byte> guard(out);
  if (!d->keyed) {
    guard.arm(1 + checksumSize + dataSize);
    out[0] = static_cast<Byte>(checksum ? kChecksumFlag : 0);
    std::memcpy(Bytes(out) + 1, digest.bytes, checksumSize);
    std::memcpy(Bytes(out) + 1 + checksumSize, data, dataSize);
    return guard.succeed();
  }

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), d->cipher, nullptr, d->keyBytes(), d->ivBytes()) != 1) {
    vk::vkCritical() << "Fail to init AES ctx";
    return false;
  }
  // Block padding is on in a freshly initialised context, which is what the format
  // needs. No EVP_CIPHER_CTX_set_padding: before the init OpenSSL 3 refuses it (and
  // returns 0 although padding stays on), and after it the call costs as much as
  // enciphering a password hash.

  // Room for the data, the checksum and the padding block the final step adds.
  guard.arm(1 + checksumSize + dataSize + 2 * kBlockSize);
  unsigned char* const cipherText = Bytes(out) + 1;
  std::size_t written = 0;
  int step = 0;
  if (EVP_EncryptUpdate(ctx.get(), cipherText, &step, Bytes(data), length) != 1) {
    vk::vkCritical() << "Fail to encryt data";
    return false;
  }
  written += static_cast<std::size_t>(step);
  if (checksum) {
    if (EVP_EncryptUpdate(ctx.get(), cipherText + written, &step, digest.bytes, static_cast<int>(kDigestSize)) != 1) {
      vk::vkCritical() << "Fail to encryt checksum";
      return false;
    }
    written += static_cast<std::size_t>(step);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), cipherText + written, &step) != 1) {
    vk::vkCritical() << "Fail to finish encryption";
    return false;
  }
  written += static_cast<std::size_t>(step);

  const std::size_t padding = written - checksumSize - dataSize;
  out[0] = static_cast<Byte>((padding & kPaddingMask) | (checksum ? kChecksumFlag : 0));
  out.resize(1 + written);
  return guard.succeed();
}

template <class Byte>
bool AesCipherer::decryptTo(const char* data, int length, std::vector<Byte>& out) const {
  if (!d->ready) return false;
  if (length == 0) return true;
  if (length < 0) return false;
  const std::size_t bodySize = static_cast<std::size_t>(length) - 1;
  const unsigned char header = Bytes(data)[0];
  const bool checksum = (header & kChecksumFlag) != 0;
  const std::size_t checksumSize = checksum ? kDigestSize : 0;
  const std::size_t padding = header & kPaddingMask;

  OutputGuard<Byte> guard(out);
  if (!d->keyed) {
    if (padding != 0) return false;
    if (bodySize < checksumSize) return false;
    const char* const plain = data + 1 + checksumSize;
    guard.arm(bodySize - checksumSize);
    if (!out.empty()) std::memcpy(Bytes(out), plain, out.size());
    if (checksum) {
      Digest digest;
      if (!Md5(plain, out.size(), digest.bytes) || !SameDigest(digest.bytes, data + 1)) {
        vk::vkCritical() << "Checksum error";
        return false;
      }
    }
    return guard.succeed();
  }

  // The data bytes are what the header leaves after the checksum and the padding.
  const bool countsFit = padding + checksumSize <= bodySize;
  const std::size_t dataSize = countsFit ? bodySize - padding - checksumSize : 0;

  // OpenSSL may write up to one block more than a piece's input; the total never
  // exceeds the ciphertext.
  guard.arm(bodySize + kBlockSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), d->cipher, nullptr, d->keyBytes(), d->ivBytes()) != 1) {
    vk::vkCritical() << "Fail to decrypt";
    return false;
  }
  // Padding on, as in encryptTo: the context's default.

  // Decipher the three pieces the header describes; they cover the ciphertext
  // exactly, so no piece reaches past it.
  if (!countsFit) {
    vk::vkCritical() << "Fail to decrypt data";
    return false;
  }
  const unsigned char* const cipherText = Bytes(data) + 1;
  unsigned char* const plain = Bytes(out);
  std::size_t written = 0;
  int step = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain, &step, cipherText, static_cast<int>(dataSize)) != 1) {
    vk::vkCritical() << "Fail to decrypt data";
    return false;
  }
  written += static_cast<std::size_t>(step);
  if (checksum) {
    if (EVP_DecryptUpdate(ctx.get(), plain + written, &step, cipherText + dataSize, static_cast<int>(kDigestSize)) !=
        1) {
      vk::vkCritical() << "Fail to decrypt checksum";
      return false;
    }
    written += static_cast<std::size_t>(step);
  }
  if (padding > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain + written, &step, cipherText + dataSize + checksumSize,
                          static_cast<int>(padding)) != 1) {
      vk::vkCritical() << "Fail to decrypt checksum";
      return false;
    }
    written += static_cast<std::size_t>(step);
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain + written, &step) != 1) {
    vk::vkCritical() << "Fail to finish decrypt";
    return false;
  }
  ctx.reset();

  if (checksum) {
    Digest digest;
    if (!Md5(plain, dataSize, digest.bytes) || !SameDigest(digest.bytes, plain + dataSize)) {
      vk::vkCritical() << "Checksum error";
      return false;
    }
  }
  // Behind the data lie the deciphered checksum and padding: wipe them before the cut.
  SecureWipe(plain + dataSize, out.size() - dataSize);
  out.resize(dataSize);
  return guard.succeed();
}

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
