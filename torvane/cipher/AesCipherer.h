#pragma once

#include <memory>
#include <string>
#include <vector>

#include "torvane/cipher/AesKey.h"
#include "torvane/cipher/CipherNamespace.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

// Enciphers and deciphers short buffers with AES (CBC, CFB-128 or OFB by the key's
// mode), framed by one header byte: bit 7 says a 16-byte MD5 checksum of the plain
// data travels with it, bits 0-6 count the padding bytes the cipher added. Keyed,
// the checksum is enciphered behind the data; with the empty key nothing is
// enciphered and the frame is 0x80 + MD5 + data, or 0x00 + data. This framing is a
// stored format: change nothing in it.
//
// The cipherer keeps its own copies of key and IV and wipes them whenever it drops
// them. Encrypt and decrypt only read it, so one cipherer may serve several threads
// at once; init, assignment and destruction must not overlap any other use.
// Every failure is a false result (with a critical log line where a message is
// defined); nothing throws. A failed encrypt or decrypt leaves nothing of its work
// in the output: a call that failed before writing to it (not ready, a negative
// length) leaves it as it was, any later failure leaves it wiped and empty. An
// output too small for the result moves to a new block; the old one, with what
// the caller kept in it, is wiped before it is released.
class AesCipherer {
 public:
  // Not ready until a successful init.
  AesCipherer();
  // init(key, iv); isReady() tells the outcome.
  AesCipherer(const AesKey& key, const std::vector<char>& iv);
  // Both re-run init with the other cipherer's key and IV.
  AesCipherer(const AesCipherer& other);
  AesCipherer& operator=(const AesCipherer& other);
  ~AesCipherer();

  // Takes copies of key and iv and chooses the cipher. The empty key always
  // succeeds (pass-through, the IV unused); otherwise the key must be valid, the IV
  // 16 bytes long and the mode one of CBC, CFB-128, OFB. On failure the cipherer is
  // not ready and its IV copy is zeroed.
  bool init(const AesKey& key, const std::vector<char>& iv);
  bool isReady() const;

  // iv becomes the 16-byte MD5 digest of all of text's bytes, or 16 zero bytes for
  // the empty text. Should MD5 be unavailable, iv is left empty, which init refuses.
  static void ivFromText(const std::string& text, std::vector<char>& iv);

  // False when not ready or when the length is negative (or, for the vector forms,
  // beyond int); true with out untouched for empty input; otherwise out becomes the
  // framed buffer.
  bool encrypt(const std::vector<char>& in, bool checksum, std::vector<char>& out) const;
  bool encrypt(const char* data, int length, bool checksum, std::vector<char>& out) const;
  bool encrypt(const char* data, int length, bool checksum, std::vector<signed char>& out) const;

  // The same results as encrypt; on success out holds exactly the plain data. The
  // padding count of the header is trusted: a wrong one gives data of the wrong
  // length without a checksum, and "Checksum error" with one. Never reads or
  // writes outside the given buffers, whatever the header says.
  bool decrypt(const std::vector<char>& in, std::vector<char>& out) const;
  bool decrypt(const char* data, int length, std::vector<char>& out) const;
  bool decrypt(const char* data, int length, std::vector<signed char>& out) const;

 private:
  template <class Byte>
  bool encryptTo(const char* data, int length, bool checksum, std::vector<Byte>& out) const;
  template <class Byte>
  bool decryptTo(const char* data, int length, std::vector<Byte>& out) const;

  struct Private;
  std::unique_ptr<Private> d;
};

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
