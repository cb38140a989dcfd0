// Per-build credentials of a Serivanth proxy: "ProxyAdministration"."BuildCredentials"
// and the build types that depend on them.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "torvane/cipher/AesCipherer.h"
#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/KeyPhrases.h"
#include "torvane/cipher/SecureWipe.h"
#include "torvane/proxydb/ProxyDb.h"
#include "vkpg/vkPostgreTransaction.h"
#include "vksystem/vkHex.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace proxy {

namespace {

using P = vkPgDb::vkPostgreParameter;

constexpr std::size_t kSaltAreaSize = 128;
constexpr std::size_t kHashSize = 64;

// A byte buffer holding a secret (password, hash, IV text); wiped when it goes.
// The IV text of the credential cipher, from the deployment's IV phrase: half the
// phrase's length in bytes, zero to start with; a phrase of even length is decoded
// two hexadecimal digits per byte, high digit first, up to its first pair that is
// not hexadecimal. An odd length leaves every byte zero, the empty phrase gives the
// empty text (and so the zero IV).
void credentialIvText(WipedBuffer<std::string>& ivText) {
  WipedBuffer<std::string> phrase;
  BuildIvPhrase(phrase.value);
  SecureWipe(ivText.value);
  ivText.value.assign(phrase.value.size() / 2, '\0');
  if (phrase.value.size() % 2 == 0 && !ivText.value.empty()) {
    vk::DecodeHexPairs(phrase.value.data(), ivText.value.size(), &ivText.value[0]);
  }
}

// The credential cipher, or null when the deployment's phrases give none.
std::unique_ptr<AesCipherer> credentialCipherer() {
  WipedBuffer<std::string> ivText;
  credentialIvText(ivText);
  std::unique_ptr<AesCipherer> cipherer;
  if (!createCipherer(cipherer, ivText.value)) return nullptr;
  return cipherer;
}

// Equal length and bytes, compared in a time that does not depend on where they
// differ.
bool sameBytes(const std::vector<char>& a, const std::vector<char>& b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

void ProxyDb::createHash(const std::vector<char>& salt, const std::string& password,
                         std::vector<char>& hash) const {
  WipedBuffer<std::vector<char>> input(password.size() + kSaltAreaSize);
  std::copy(password.begin(), password.end(), input.value.begin());
  // The salt area holds 128 bytes; the system makes salts of exactly that size, and
  // a longer one (only a row written elsewhere could hold it) is cut.
  const std::size_t saltSize = std::min(salt.size(), kSaltAreaSize);
  std::copy(salt.begin(), salt.begin() + std::ptrdiff_t(saltSize),
            input.value.begin() + std::ptrdiff_t(password.size()));

  SecureWipe(hash);
  hash.assign(kHashSize, 0);
  unsigned int size = 0;
  if (EVP_Digest(input.value.data(), input.value.size(), reinterpret_cast<unsigned char*>(hash.data()), &size,
                 EVP_sha512(), nullptr) != 1 ||
      size != kHashSize) {
    // No stand-in: a fixed value would be the hash of every password.
    SecureWipe(hash);
    hash.clear();
  }
}

void ProxyDb::createHashedPassword(const std::vector<char>& salt, const std::string& password,
                                   std::vector<char>& pwd) const {
  WipedBuffer<std::vector<char>> hash;
  createHash(salt, password, hash.value);
  if (hash.value.empty()) return;
  std::unique_ptr<AesCipherer> cipherer = credentialCipherer();
  if (!cipherer) return;
  cipherer->encrypt(hash.value, true, pwd);
}

void ProxyDb::decipherHash(const std::vector<char>& pwd, std::vector<char>& hash) const {
  std::unique_ptr<AesCipherer> cipherer = credentialCipherer();
  if (!cipherer) return;
  // A failed decryption leaves the output wiped and empty.
  SecureWipe(hash);
  hash.clear();
  cipherer->decrypt(pwd, hash);
}

void ProxyDb::GetKeyPhrase(std::string& phrase) { BuildKeyPhrase(phrase); }

bool ProxyDb::addCredential(const std::string& buildId, const std::string& login, const std::string& password,
                            unsigned long expiryMs) {
  if (!connection) return false;
  std::vector<char> salt(kSaltAreaSize, 0);
  // Without fresh random bytes there is no salt worth storing.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1) return false;
  std::vector<char> pwd;
  createHashedPassword(salt, password, pwd);

  if (!execStatement("SELECT \"ProxyAdministration\".add_credentials($1,$2,$3,$4,$5);",
                     {P::Text(buildId), P::Text(login), P::Int8(int64_t(expiryMs)), P::Bytea(pwd), P::Bytea(salt)}))
    return false;
  onModification();
  return true;
}

bool ProxyDb::updateCredential(const std::string& buildId, const std::string& login, unsigned long expiryMs) {
  if (!connection) return false;
  if (!execStatement(
          "UPDATE \"ProxyAdministration\".\"BuildCredentials\" SET exptime=$3 WHERE dbnameorbuildid=$1 AND login=$2;",
          {P::Text(buildId), P::Text(login), P::Int8(int64_t(expiryMs))}))
    return false;
  onModification();
  return true;
}

bool ProxyDb::removeCredential(const std::string& buildId, const std::string& login, bool& noneLeft) {
  noneLeft = false;
  if (!connection) return false;
  if (!execStatement("DELETE FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE dbnameorbuildid=$1 AND login=$2;",
                     {P::Text(buildId), P::Text(login)}))
    return false;

  bool counted = false;
  const vkPgDb::vkPostgreStatementResult count = execStatement(
      "SELECT COUNT(*) FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE dbnameorbuildid=$1;", {P::Text(buildId)});
  if (count && count.rows.getRowCount() == 1) {
    noneLeft = count.rows.getValueAsInt64(0, 0) == 0;
    counted = true;
  }
  onModification();
  return counted;
}

bool ProxyDb::testCredentials(const std::string& login, const std::string& password,
                              std::vector<std::string>& buildIds) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT dbnameorbuildid, pwd, salt FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE (login = $1);",
      {P::Text(login)});
  if (!run) return false;

  const vkPgDb::vkPostgreResult& result = run.rows;
  for (int row = 0; row < result.getRowCount(); ++row) {
    std::vector<char> pwd;
    std::vector<char> salt;
    result.getValueAsBytea(row, 1, pwd);
    result.getValueAsBytea(row, 2, salt);
    WipedBuffer<std::vector<char>> expected;
    WipedBuffer<std::vector<char>> stored;
    createHash(salt, password, expected.value);
    decipherHash(pwd, stored.value);
    // Without a hash of the password (no digest) nothing matches, not even a row
    // whose pwd deciphers to nothing.
    if (expected.value.size() == kHashSize && sameBytes(expected.value, stored.value))
      buildIds.push_back(result.getValueAsText(row, 0));
  }
  return true;
}

// The three statements of the expiry clean-up, on the caller's transaction; each
// runs only when the one before succeeded. On failure `error` gets the server's.
bool ProxyDb::runExpiryCleanUp(std::string& error) {
  const int64_t now = int64_t(vk::vkSystemUtils::GetSecElapsedSinceEpoch()) * 1000;
  vkPgDb::vkPostgreStatementResult run =
      execStatement("DELETE FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE exptime < $1", {P::Int8(now)});
  if (run) {
    run = execStatement(
        "DELETE FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid IN (SELECT dbnameorbuildid FROM "
        "\"ProxyAdministration\".\"Builds\" LEFT OUTER JOIN \"ProxyAdministration\".\"BuildCredentials\" USING "
        "(dbnameorbuildid) WHERE qeltype = $1 AND login IS NULL)",
        {P::Int4(BuildTypeCredentials)});
  }
  if (run) {
    run = execStatement(
        "UPDATE \"ProxyAdministration\".\"Builds\" SET qeltype = $1 WHERE dbnameorbuildid IN (SELECT dbnameorbuildid "
        "FROM \"ProxyAdministration\".\"Builds\" LEFT OUTER JOIN \"ProxyAdministration\".\"BuildCredentials\" USING "
        "(dbnameorbuildid) WHERE qeltype = $2 AND login IS NULL)",
        {P::Int4(BuildTypePublic), P::Int4(BuildTypePublicAndCredentials)});
  }
  if (!run) error = run.error;
  return bool(run);
}

// Each of the two below is one transaction: a failure at any statement leaves
// credentials and build types as they were, never credentials gone while the
// builds that depended on them are still listed.

bool ProxyDb::cleanExpiredBuilds() {
  if (role != SerivanthRole) return true;
  if (!connection) return false;
  vkPgDb::vkPostgreTransaction transaction(*connection);
  std::string error = transaction.getLastErrorMsg();
  if (transaction.isActive() && runExpiryCleanUp(error) && transaction.commit()) return true;
  if (error.empty()) error = transaction.getLastErrorMsg();
  vk::vkCritical() << "Failed to clean Expired Builds " << error;
  return false;
}

bool ProxyDb::removeUser(const std::string& login) {
  if (!connection) return false;
  if (role != SerivanthRole) return false;
  vkPgDb::vkPostgreTransaction transaction(*connection);
  std::string error = transaction.getLastErrorMsg();
  if (!login.empty()) {
    if (!transaction.isActive() ||
        !execStatement("DELETE FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE login=$1;", {P::Text(login)}))
      return false;
  } else {
    vkPgDb::vkPostgreStatementResult run;
    if (transaction.isActive()) {
      run = execStatement("DELETE FROM \"ProxyAdministration\".\"Builds\" WHERE qeltype=$1", {P::Int4(BuildTypePublic)});
    }
    if (run) {
      run = execStatement("UPDATE \"ProxyAdministration\".\"Builds\" SET qeltype = $1 WHERE qeltype=$2",
                          {P::Int4(BuildTypeCredentials), P::Int4(BuildTypePublicAndCredentials)});
    }
    if (!run) {
      vk::vkCritical() << "Failed to update build type " << (transaction.isActive() ? run.error : error);
      return false;
    }
  }
  if (runExpiryCleanUp(error) && transaction.commit()) return true;
  if (error.empty()) error = transaction.getLastErrorMsg();
  vk::vkCritical() << "Failed to clean Expired Builds " << error;
  return false;
}

}  // namespace proxy
}  // namespace zq
