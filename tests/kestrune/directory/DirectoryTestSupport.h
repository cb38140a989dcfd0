#pragma once

#include <memory>
#include <string>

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

}  // namespace dirpeer
