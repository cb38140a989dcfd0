#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DirectoryTestPeer.h"
#include "torvane/cipher/CipherTestSupport.h"

namespace dirpeer {

// libKestrune's secrets file, for the life of the object, holding the given
// "directory_public_key" line (the test peer's key by default).
class KeySetting {
 public:
  explicit KeySetting(const std::string& value = PublicKeyBase64(), bool present = true)
      : mPath(mDir.write("secrets.conf", present ? "directory_public_key=" + value + "\n" : "key_phrase=00\n", 0600)),
        mEnv("KESTRUNE_SECRETS_FILE", mPath) {}

 private:
  ciphertest::TempDir mDir;
  std::string mPath;
  ciphertest::ScopedEnv mEnv;
};

// The PEM text the setting stands for.
inline std::string PeerPem() {
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  const std::string& body = PublicKeyBase64();
  for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

// Wire encodings written independently of the client: big-endian numbers,
// strings with their 32-bit count, and the body of a proxy authorization request.
inline std::string Big(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xFF);
  return out;
}
inline std::string Text(const std::string& text) { return Big(text.size(), 4) + text; }
inline std::string RequestBody(uint32_t type, const std::vector<std::string>& texts, uint64_t proxyId) {
  std::string body = Big(type, 4) + Big(texts.size(), 4);
  for (const std::string& text : texts) body += Text(text);
  return body + Big(proxyId, 8);
}

}  // namespace dirpeer
