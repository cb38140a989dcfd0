#pragma once

#include <string>

#include "torvane/cipher/CipherNamespace.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

// The key phrases of this library are settings of the deployment: they are read
// at every call from the library's own secrets file (see ReadSecretsFile for its
// format and checks) and never compiled in, kept or logged.
//
//   library      environment variable     default path
//   libTorvane   TORVANE_SECRETS_FILE     /etc/torvane/secrets.conf
//   libKestrune  KESTRUNE_SECRETS_FILE    /etc/kestrune/secrets.conf
//
// The path is the variable's value when it is set and not empty. Each file holds
//   key_phrase=<32, 48 or 64 hexadecimal digits: the AES-128, -192 or -256 key>
//   iv_phrase=<libTorvane: 64 hexadecimal digits from which the credential IV is
//              derived; libKestrune: the 64-character IV text of the secured
//              settings file>
// libKestrune's file also holds directory_public_key=<the base64 text of the
// Directory's RSA public key, DER SubjectPublicKeyInfo, on one line>, read by the
// Directory client (BuildDirectoryPublicKey).
// Data enciphered under one pair of phrases is deciphered only under the same
// pair: a deployment taking over existing data must provide the phrases it was
// written with.

// The secrets file this copy of the toolkit reads.
std::string SecretsFilePath();

// Hand out a secret: phrase receives the deployment's key phrase (or IV phrase)
// as the file holds it, or the empty text when the file is missing or refused or
// has no such line, so that createCipherer fails closed with "Invalid cipher
// phrase". The previous content of phrase is wiped; the caller wipes the result
// (SecureWipe) before releasing it. Any thread.
void BuildKeyPhrase(std::string& phrase);
void BuildIvPhrase(std::string& phrase);

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
