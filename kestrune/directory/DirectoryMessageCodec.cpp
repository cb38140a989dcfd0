/*
 * Builds outgoing frames at the end of one growing buffer and takes incoming ones off the front of
 * another. beginHandshake creates both cipher contexts and must come before any encrypted frame;
 * after that a message is beginMessage, the write calls, then endMessage, which fills in length,
 * padding and digest and encrypts. Received bytes are announced through commitReceived and
 * consumed by parseMessage. Each cipher context runs on from frame to frame, so frames must be
 * sent and parsed complete and in the order they were made. Most failures reset the whole codec,
 * after which a new handshake is needed.
 */
#include "kestrune/directory/DirectoryMessageCodec.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "torvane/cipher/SecureWipe.h"
#include "vksystem/vkLogObject.h"

namespace zq::client {

using zq::proxy::SecureWipe;

namespace {

// Marks that no frame is open. It cannot be a real offset, since kMaxCapacity keeps offsets far
// below it. isOpen in the header compares with the same literal, so the two must change together.
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
constexpr uint32_t kDigestSize = 20;
constexpr uint32_t kHeaderSize = 19;  // magic, version, length, pad, two ids, type
constexpr uint32_t kMinPlainLength = kHeaderSize + kDigestSize;
constexpr uint32_t kMinTotalLength = 34;
constexpr uint32_t kRandomSize = 256;
constexpr uint32_t kIvSize = 16;
// Must stay a multiple of the 16-byte AES block: CryptInPlace expects as many bytes out as in for
// each piece.
constexpr uint32_t kPieceSize = 1024;
// Buffers never grow beyond this: a frame is at most kMaxFrameLength long.
constexpr uint32_t kMaxCapacity = 0x40000000u;
const uint8_t kMagic[4] = {'Z', 'K', 'T', 'M'};

// Most significant byte first, keeping only the low bytes that fit: 0x800E in 2 bytes becomes 80
// 0E.
void PutBig(uint8_t* at, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = uint8_t(value & 0xFF);
    value >>= 8;
  }
}

uint32_t GetBig(const uint8_t* at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

bool Sha1(const uint8_t* data, uint32_t length, uint8_t* digest) {
  unsigned int size = 0;
  return EVP_Digest(data, length, digest, &size, EVP_sha1(), nullptr) == 1 && size == kDigestSize;
}

// In place through one scratch block, in pieces of at most 1024 bytes; the context
// runs on from the previous call.
bool CryptInPlace(EVP_CIPHER_CTX* context, bool encrypt, uint8_t* data, uint32_t length) {
  uint8_t scratch[kPieceSize];
  bool ok = true;
  while (length > 0 && ok) {
    const uint32_t piece = length > kPieceSize ? kPieceSize : length;
    int produced = 0;
    const int status = encrypt ? EVP_EncryptUpdate(context, scratch, &produced, data, int(piece))
                               : EVP_DecryptUpdate(context, scratch, &produced, data, int(piece));
    // With CBC, a length that is not a multiple of 16 fails here, because the cipher holds the odd
    // bytes back. For 33 bytes it produces 32, and the call returns false.
    ok = status == 1 && produced == int(piece);
    if (ok) std::memcpy(data, scratch, piece);
    data += piece;
    length -= piece;
  }
  SecureWipe(scratch, sizeof scratch);
  return ok;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

bool RsaEncrypt(EVP_PKEY* key, const uint8_t* data, size_t length, uint8_t* out, size_t outSize) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  size_t written = outSize;
  // The ciphertext must fill the slot exactly, as the handshake layout gives each one a full
  // modulus length.
  return EVP_PKEY_encrypt(context.get(), out, &written, data, length) == 1 && written == outSize;
}

}  // namespace

DirectoryMessageCodec::~DirectoryMessageCodec() {
  releaseBuffers();
  releaseSession();
  SecureWipe(inputArray, sizeof inputArray);
  SecureWipe(outputArray, sizeof outputArray);
}

// Overwrites pointers without freeing them, so it suits only a codec that holds no heap buffer or
// session. A codec in use goes through reset.
void DirectoryMessageCodec::init() {
  std::memset(inputArray, 0, sizeof inputArray);
  std::memset(outputArray, 0, sizeof outputArray);
  input = inputArray;
  output = outputArray;
  encryption = nullptr;
  decryption = nullptr;
  inputCapacity = 0;
  outputCapacity = 0;
  inputLength = 0;
  outputSentCount = 0;
  outputLength = 0;
  openMessageStart = kNoFrame;
  lastReceivedRequestId = 0;
  ownRequestId = 0;
}

// A capacity of 0 means the inline array is in use, which must not be freed. The lengths are left
// as they were, so a caller that keeps the codec has to clear them, as reset does.
void DirectoryMessageCodec::releaseBuffers() {
  if (inputCapacity) {
    SecureWipe(input, inputCapacity);
    std::free(input);
  }
  if (outputCapacity) {
    SecureWipe(output, outputCapacity);
    std::free(output);
  }
  input = inputArray;
  output = outputArray;
  inputCapacity = 0;
  outputCapacity = 0;
}

void DirectoryMessageCodec::releaseSession() {
  EVP_CIPHER_CTX_free(encryption);
  EVP_CIPHER_CTX_free(decryption);
  encryption = nullptr;
  decryption = nullptr;
}

void DirectoryMessageCodec::reset() {
  releaseBuffers();
  releaseSession();
  SecureWipe(inputArray, sizeof inputArray);
  SecureWipe(outputArray, sizeof outputArray);
  inputLength = 0;
  outputSentCount = 0;
  outputLength = 0;
  openMessageStart = kNoFrame;
  lastReceivedRequestId = 0;
  ownRequestId = 0;
}

// Doubles the capacity until count more bytes fit: with 1020 bytes used in the inline 1024, asking
// for 10 moves to a 2048-byte block. The buffer may move, so pointers into output must be taken
// after this call; frame starts are kept as offsets for that reason. On failure the codec is
// already reset when false returns.
bool DirectoryMessageCodec::reserveOutput(uint32_t count) {
  const uint64_t needed = uint64_t(outputLength) + count;
  if (needed <= (outputCapacity ? outputCapacity : kInlineSize)) return true;
  uint64_t capacity = outputCapacity ? outputCapacity : kInlineSize;
  do {
    capacity *= 2;
  } while (capacity < needed);
  void* block = capacity > kMaxCapacity ? nullptr
                : outputCapacity      ? std::realloc(output, size_t(capacity))
                                      : std::malloc(size_t(capacity));
  if (!block) {
    reset();
    return false;
  }
  // realloc carries the old bytes over itself; only the first move off the inline array needs a
  // copy.
  if (!outputCapacity) std::memcpy(block, outputArray, outputLength);
  output = static_cast<uint8_t*>(block);
  outputCapacity = uint32_t(capacity);
  return true;
}

void DirectoryMessageCodec::put(const void* data, uint32_t count) {
  std::memcpy(output + outputLength, data, count);
  outputLength += count;
}

bool DirectoryMessageCodec::beginMessage(uint16_t version, bool withoutRequestIds) {
  // Frames cannot nest. Starting one inside another discards everything, including finished frames
  // not yet sent.
  if (isOpen()) {
    reset();
    return false;
  }
  const uint32_t start = outputLength;
  if (!reserveOutput(10)) return false;
  openMessageStart = start;
  put(kMagic, 4);
  PutBig(output + outputLength, version, 2);
  outputLength += 6;  // the total length is written by endMessage
  if (version < 9) {
    reset();
    return false;
  }
  uint16_t requestId = 0;
  uint16_t replyTo = 0;
  if (!withoutRequestIds) {
    uint8_t drawn[2];
    if (RAND_bytes(drawn, 2) != 1) {
      reset();
      return false;
    }
    ownRequestId = uint16_t((drawn[0] << 8) | drawn[1]);
    // Zero on the wire means no id, so a drawn zero becomes 1.
    if (!ownRequestId) ownRequestId = 1;
    requestId = ownRequestId;
    // Names the latest request received from the peer, or 0 if there was none.
    replyTo = lastReceivedRequestId;
  }
  if (!reserveOutput(5)) return false;
  outputLength += 1;  // the pad count is written by endMessage
  PutBig(output + outputLength, requestId, 2);
  PutBig(output + outputLength + 2, replyTo, 2);
  outputLength += 4;
  return true;
}

bool DirectoryMessageCodec::beginHandshake(std::string& publicKeyPem, const std::string& clientIdentity) {
  if (isOpen()) {
    reset();
    return false;
  }
  const uint32_t start = outputLength;
  if (!reserveOutput(10)) {
    SecureWipe(publicKeyPem);
    return false;
  }
  openMessageStart = start;
  put(kMagic, 4);
  // The high bit 0x8000 marks a handshake and the low bits carry protocol version 14. parseMessage
  // tests the same bit to refuse a handshake coming in.
  PutBig(output + outputLength, 0x800E, 2);
  outputLength += 6;
  releaseSession();

  uint8_t random[kRandomSize];
  uint8_t iv[kIvSize];
  auto wipeSecrets = [&] {
    SecureWipe(random, sizeof random);
    SecureWipe(iv, sizeof iv);
  };
  if (RAND_bytes(random, kRandomSize) != 1 || RAND_bytes(iv, kIvSize) != 1) {
    wipeSecrets();
    SecureWipe(publicKeyPem);
    reset();
    return false;
  }
  encryption = EVP_CIPHER_CTX_new();
  decryption = EVP_CIPHER_CTX_new();
  // AES-128 takes its key from the first 16 of the 256 random bytes. Both directions start from
  // the same key and IV, then chain separately.
  if (!encryption || !decryption || EVP_EncryptInit(encryption, EVP_aes_128_cbc(), random, iv) != 1 ||
      EVP_DecryptInit(decryption, EVP_aes_128_cbc(), random, iv) != 1) {
    wipeSecrets();
    reset();
    SecureWipe(publicKeyPem);
    return false;
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), int(publicKeyPem.size())));
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  SecureWipe(publicKeyPem);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_size(key.get()) <= 0) {
    wipeSecrets();
    reset();
    return false;
  }
  const uint32_t modulus = uint32_t(EVP_PKEY_get_size(key.get()));
  // Three ciphertexts, two 16-bit lengths; the identity follows as a string.
  if (modulus * 2 > 0xFFFF || !reserveOutput(3 * modulus + 4)) {
    wipeSecrets();
    reset();
    return false;
  }
  uint8_t* at = output + outputLength;
  PutBig(at, 2 * modulus, 2);
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte half needs a modulus of 139 bytes
  // or more; a 1024-bit key fails here.
  const bool encrypted = RsaEncrypt(key.get(), random, 128, at + 2, modulus) &&
                         RsaEncrypt(key.get(), random + 128, 128, at + 2 + modulus, modulus) &&
                         RsaEncrypt(key.get(), iv, kIvSize, at + 4 + 2 * modulus, modulus);
  wipeSecrets();
  key.reset();
  if (!encrypted) {
    vk::vkCritical() << "public encrypt failed";
    reset();
    return false;
  }
  PutBig(at + 2 + 2 * modulus, modulus, 2);
  outputLength += 3 * modulus + 4;
  // Padding is done by endMessage. With OpenSSL's own padding on, decryption would hold back the
  // last block and CryptInPlace would see too few bytes.
  if (EVP_CIPHER_CTX_set_padding(encryption, 0) != 1 || EVP_CIPHER_CTX_set_padding(decryption, 0) != 1) {
    reset();
    return false;
  }
  return writeString(clientIdentity);
}

bool DirectoryMessageCodec::writeUInt8(uint8_t value) {
  if (!reserveOutput(1)) return false;
  output[outputLength++] = value;
  return true;
}

bool DirectoryMessageCodec::writeUInt32(uint32_t value) {
  if (!reserveOutput(4)) return false;
  PutBig(output + outputLength, value, 4);
  outputLength += 4;
  return true;
}

bool DirectoryMessageCodec::writeUInt64(uint64_t value) {
  if (!reserveOutput(8)) return false;
  PutBig(output + outputLength, value, 8);
  outputLength += 8;
  return true;
}

// A 4-byte length, then the bytes without a terminator: "abc" takes 7 bytes. The size test keeps
// size plus 4 within 32 bits.
bool DirectoryMessageCodec::writeString(const std::string& value) {
  if (value.size() > 0xFFFFFFFFu - 4 || !reserveOutput(uint32_t(value.size()) + 4)) {
    if (isOpen()) reset();
    return false;
  }
  PutBig(output + outputLength, value.size(), 4);
  outputLength += 4;
  put(value.data(), uint32_t(value.size()));
  return true;
}

// Closes the open frame. The handshake needs plain, because it has no pad count: its byte 10
// already belongs to the first ciphertext length, which the encrypted path would overwrite.
bool DirectoryMessageCodec::endMessage(bool plain) {
  if (!encryption || !isOpen()) {
    reset();
    return false;
  }
  const uint32_t start = openMessageStart;
  if (plain) {
    PutBig(output + start + 6, outputLength - start + kDigestSize, 4);
    if (!reserveOutput(kDigestSize)) return false;
    if (!Sha1(output + start, outputLength - start, output + outputLength)) {
      reset();
      return false;
    }
    outputLength += kDigestSize;
    openMessageStart = kNoFrame;
    return true;
  }
  const uint32_t block = uint32_t(EVP_CIPHER_CTX_get_block_size(encryption));
  // The first 11 bytes stay readable so the receiver can find the frame's end and pad count. A
  // message with an empty body has 19 bytes before the digest: covered is 28, pad is 4, the total
  // is 43, and 32 bytes are encrypted.
  const uint32_t covered = outputLength - start - 11 + kDigestSize;
  const uint32_t pad = (block - covered % block) % block;
  if (!reserveOutput(pad + kDigestSize)) return false;
  PutBig(output + start + 6, outputLength - start + kDigestSize + pad, 4);
  output[start + 10] = uint8_t(pad);
  // The digest covers the header with its final length and pad count, so both must be written
  // first. It does not cover the pad bytes that follow it.
  if (!Sha1(output + start, outputLength - start, output + outputLength)) {
    // Nothing has been encrypted yet, so dropping just this frame leaves the cipher chain and
    // earlier frames intact.
    outputLength = start;
    openMessageStart = kNoFrame;
    return false;
  }
  outputLength += kDigestSize;
  std::memset(output + outputLength, 0, pad);
  openMessageStart = kNoFrame;
  if (!CryptInPlace(encryption, true, output + start + 11, covered + pad)) {
    releaseSession();
    return false;
  }
  outputLength += pad;
  return true;
}

// Empties the output but keeps the grown buffer and the session's cipher state for the next frame.
void DirectoryMessageCodec::outputSent() {
  outputLength = 0;
  outputSentCount = 0;
  openMessageStart = kNoFrame;
}

// Count must not exceed receiveSpace. A full buffer is doubled at once, so after success there is
// room for the next receive. Unlike reserveOutput, a failure here does not reset the codec.
bool DirectoryMessageCodec::commitReceived(uint32_t count) {
  inputLength += count;
  const uint32_t capacity = inputCapacity ? inputCapacity : kInlineSize;
  if (inputLength < capacity) return true;
  const uint64_t grown = uint64_t(capacity) * 2;
  void* block = grown > kMaxCapacity ? nullptr
                : inputCapacity      ? std::realloc(input, size_t(grown))
                                     : std::malloc(size_t(grown));
  if (!block) return false;
  if (!inputCapacity) std::memcpy(block, inputArray, inputLength);
  input = static_cast<uint8_t*>(block);
  inputCapacity = uint32_t(grown);
  return true;
}

DirectoryParseStatus DirectoryMessageCodec::fail(DirectoryParseStatus status) {
  reset();
  return status;
}

// Handles at most one frame per call, so several buffered frames need several calls. ParseNeedMore
// is returned only before decryption, which changes the input and advances the cipher and so
// cannot be repeated for the same frame.
DirectoryParseStatus DirectoryMessageCodec::parseMessage(const DirectoryHandlerTable& handlers,
                                                         DirectoryConnection* context) {
  // Even one wrong byte is refused at once; an empty buffer matches and asks for more.
  if (inputLength < 4) return std::memcmp(input, kMagic, inputLength) == 0 ? ParseNeedMore : fail(ParseBadMagic);
  if (std::memcmp(input, kMagic, 4) != 0) return fail(ParseBadMagic);
  if (inputLength < 6) return ParseNeedMore;
  const uint32_t versionWord = GetBig(input + 4, 2);
  const uint32_t version = versionWord & 0x7F;
  if (version > kProtocolVersion) return fail(ParseBadVersion);
  if (inputLength < 10) return ParseNeedMore;
  const uint32_t total = GetBig(input + 6, 4);
  if (total < kMinTotalLength || total > kMaxFrameLength) return fail(ParseBadLength);
  if (inputLength < total) return ParseNeedMore;
  if (versionWord & 0x8000) return fail(ParseUnexpectedHandshake);
  if (version != kProtocolVersion) return fail(ParseBadVersion);
  if (!decryption) return fail(ParseNoSession);
  if (!CryptInPlace(decryption, false, input + 11, total - 11)) return fail(ParseNoSession);
  const uint32_t pad = input[10];
  // The first test keeps the subtraction from wrapping. A total of 43 with pad 4 leaves 39, the
  // minimum, which means an empty body.
  if (pad > total || total - pad < kMinPlainLength) return fail(ParseBadLength);
  const uint32_t plainLength = total - pad;
  const uint16_t requestId = uint16_t(GetBig(input + 11, 2));
  if (requestId) lastReceivedRequestId = requestId;
  const uint16_t replyTo = uint16_t(GetBig(input + 13, 2));
  // Only the latest own request id is remembered, so a reply to an earlier one is refused once
  // another message with ids has been begun. Zero is accepted as no reply.
  if (replyTo && replyTo != ownRequestId) return fail(ParseBadReplyId);
  uint8_t digest[kDigestSize];
  if (!Sha1(input, plainLength - kDigestSize, digest)) return fail(ParseDigestFailed);
  if (std::memcmp(digest, input + plainLength - kDigestSize, kDigestSize) != 0) return fail(ParseBadDigest);
  const auto handler = handlers.find(GetBig(input + 15, 4));
  if (handler == handlers.end() || !handler->second) return fail(ParseNoHandler);
  if (!handler->second(context, input + kHeaderSize, plainLength - kMinPlainLength)) return fail(ParseHandlerRefused);
  // The handled frame is still counted in inputLength, so zero means the handler reset the codec
  // and there is nothing left to move.
  if (inputLength == 0) return ParseCodecReset;
  const uint32_t remaining = inputLength - total;
  std::memmove(input, input + total, remaining);
  // Clears exactly the vacated end, so no decrypted bytes linger there: with 100 bytes buffered
  // and a 43-byte frame, 57 move to the front and bytes 57 to 99 are zeroed.
  std::memset(input + remaining, 0, total);
  inputLength = remaining;
  return ParseHandled;
}

}  // namespace zq::client
