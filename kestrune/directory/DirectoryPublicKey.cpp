/*
 * Builds the Directory's public key as PEM text from the bare Base64 body held in the secrets
 * file, returning false with pem empty when the setting cannot be read or holds other characters.
 */
#include <string>

#include "kestrune/directory/DirectoryMessageCodec.h"
#include "torvane/cipher/KeyPhrases.h"
#include "torvane/cipher/SecretsFile.h"
#include "torvane/cipher/SecureWipe.h"

namespace zq::client {

namespace {
const char* const kSettingName = "directory_public_key";
constexpr std::size_t kPemLineLength = 64;

bool IsBase64Text(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

bool BuildDirectoryPublicKey(std::string& pem) {
  zq::proxy::SecureWipe(pem);
  pem.clear();
  zq::proxy::WipedBuffer<std::string> body;
  if (!zq::proxy::ReadSecretsFile(zq::proxy::SecretsFilePath(), kSettingName, body.value) ||
      !IsBase64Text(body.value))
    return false;
  const std::string& text = body.value;
  // 64 covers the two marker lines, 52 characters with their newlines.
  pem.reserve(64 + text.size() + text.size() / kPemLineLength + 1);
  pem += "-----BEGIN PUBLIC KEY-----\n";
  // append stops at the end of the text, so 100 characters give lines of 64 and 36, and 128 give
  // two full lines.
  for (std::size_t at = 0; at < text.size(); at += kPemLineLength) {
    pem.append(text, at, kPemLineLength);
    pem += '\n';
  }
  pem += "-----END PUBLIC KEY-----\n";
  return true;
}

}  // namespace zq::client
