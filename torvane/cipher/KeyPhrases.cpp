/*
 * Looks up this library's two phrases by name, working out the path again for each read, so a
 * changed variable or file counts from the next call.
 */
#include "torvane/cipher/KeyPhrases.h"

#include <cstdlib>

#include "torvane/cipher/SecretsFile.h"

// Each library's build names its own secrets file (see KeyPhrases.h).
#if !defined(ZQ_SECRETS_FILE_ENV) || !defined(ZQ_SECRETS_FILE_DEFAULT)
#error "ZQ_SECRETS_FILE_ENV and ZQ_SECRETS_FILE_DEFAULT must name this library's secrets file"
#endif

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

std::string SecretsFilePath() {
  const char* const path = std::getenv(ZQ_SECRETS_FILE_ENV);
  // The null test comes first because getenv returns null for an unset variable, which path[0]
  // must not read through.
  return path != nullptr && path[0] != '\0' ? std::string(path) : std::string(ZQ_SECRETS_FILE_DEFAULT);
}

void BuildKeyPhrase(std::string& phrase) { ReadSecretsFile(SecretsFilePath(), "key_phrase", phrase); }

void BuildIvPhrase(std::string& phrase) { ReadSecretsFile(SecretsFilePath(), "iv_phrase", phrase); }

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
