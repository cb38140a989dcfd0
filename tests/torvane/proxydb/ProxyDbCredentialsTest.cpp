#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../cipher/CipherTestSupport.h"
#include "ProxyDbFixture.h"
#include "common/CapturingLog.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkSystemUtils.h"

namespace proxydbtest {
namespace {

using namespace zq::proxy;
using ciphertest::FromHex;
using ciphertest::ScopedEnv;
using ciphertest::TempDir;
using ciphertest::ToHex;
using vkPgDb::ToQuottedAndEscapedString;

using proxydbtest::CountingProxyDb;

std::string Q(const std::string& text) { return ToQuottedAndEscapedString(text); }

std::string RandomHex(std::size_t bytes) {
  std::vector<char> random(bytes);
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), int(random.size())), 1);
  return ToHex(random);
}

std::vector<char> Sha512(const std::vector<char>& data) {
  std::vector<char> digest(64);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                       EVP_sha512(), nullptr),
            1);
  return digest;
}

std::vector<char> Md5(const std::vector<char>& data) {
  std::vector<char> digest(16);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_md5(),
                       nullptr),
            1);
  return digest;
}

// The expected hash: SHA-512 over the password and a 128-byte salt area.
std::vector<char> ExpectedHash(const std::string& password, const std::vector<char>& salt) {
  std::vector<char> input(password.begin(), password.end());
  std::vector<char> area(128, 0);
  std::copy(salt.begin(), salt.begin() + std::ptrdiff_t(std::min<std::size_t>(salt.size(), 128)), area.begin());
  input.insert(input.end(), area.begin(), area.end());
  return Sha512(input);
}

// A stored pwd deciphered with plain EVP, without the toolkit: the header byte, then
// AES-256-CBC (IV = MD5 of the IV text, zeros for the empty text) of the hash and its MD5, PKCS#7 padded.
// Returns the plain bytes after the header, empty when anything does not fit.
std::vector<char> DecipherIndependently(const std::vector<char>& pwd, const std::string& keyPhrase,
                                        const std::string& ivText) {
  const std::vector<char> key = FromHex(keyPhrase);
  const std::vector<char> iv =
      ivText.empty() ? std::vector<char>(16, 0) : Md5(std::vector<char>(ivText.begin(), ivText.end()));
  if (pwd.size() < 17 || key.size() != 32) return {};
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<char> plain(pwd.size() + 16);
  int first = 0;
  int last = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &first,
                        reinterpret_cast<const unsigned char*>(pwd.data()) + 1, int(pwd.size() - 1)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + first, &last) != 1)
    return {};
  plain.resize(std::size_t(first + last));
  return plain;
}

// The bytes of a bytea cell read back as hex by the server.
std::vector<char> ByteaOf(const std::string& hexOrError) { return FromHex(hexOrError); }

class CredentialsTest : public ProxyDbTest {
 protected:
  void SetUp() override {
    ProxyDbTest::SetUp();
    mKeyPhrase = RandomHex(32);
    mIvPhrase = RandomHex(32);
    usePhrases(mKeyPhrase, mIvPhrase);
  }

  void usePhrases(const std::string& keyPhrase, const std::string& ivPhrase) {
    mEnv.reset();
    mEnv = std::make_unique<ScopedEnv>(
        "TORVANE_SECRETS_FILE",
        mDir.write("secrets.conf", "key_phrase=" + keyPhrase + "\niv_phrase=" + ivPhrase + "\n", 0600));
  }

  std::unique_ptr<CountingProxyDb> openSerivanth() {
    if (!createProxy(SerivanthRole)) return nullptr;
    auto proxy = std::make_unique<CountingProxyDb>(mParameters, ProxyDb::AllProxies());
    if (!proxy->openProxyConnection() || proxy->getProxyRole() != SerivanthRole) return nullptr;
    return proxy;
  }

  static std::string build(const std::string& prefix) { return "{" + zqtest::UniqueName(prefix) + "}"; }

  static std::string credential(const std::string& id, const std::string& login, const std::string& expression) {
    return sql("SELECT " + expression + " FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE dbnameorbuildid=" +
               Q(id) + " AND login=" + Q(login));
  }
  static std::string buildType(const std::string& id) {
    return sql("SELECT qeltype FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" + Q(id));
  }
  static std::string credentialCount(const std::string& id) {
    return sql("SELECT count(*) FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE dbnameorbuildid=" + Q(id));
  }

  // The IV text a well-formed IV phrase stands for.
  std::string ivText() const {
    const std::vector<char> bytes = FromHex(mIvPhrase);
    return std::string(bytes.begin(), bytes.end());
  }

  TempDir mDir;
  std::unique_ptr<ScopedEnv> mEnv;
  std::string mKeyPhrase;
  std::string mIvPhrase;
};

const unsigned long kFuture = (vk::vkSystemUtils::GetSecElapsedSinceEpoch() + 3600) * 1000;
const unsigned long kPast = (vk::vkSystemUtils::GetSecElapsedSinceEpoch() - 3600) * 1000;

TEST_F(CredentialsTest, WithoutAConnection) {
  zqtest::CapturingLog log;
  CountingProxyDb proxy(mParameters, ProxyDb::AllProxies());
  bool noneLeft = true;
  std::vector<std::string> ids = {"kept"};
  EXPECT_FALSE(proxy.addCredential("{a}", "login", "pw", kFuture));
  EXPECT_FALSE(proxy.updateCredential("{a}", "login", kFuture));
  EXPECT_FALSE(proxy.removeCredential("{a}", "login", noneLeft));
  EXPECT_FALSE(noneLeft);  // set before the connection test
  EXPECT_FALSE(proxy.testCredentials("login", "pw", ids));
  EXPECT_EQ(ids, std::vector<std::string>{"kept"});
  EXPECT_FALSE(proxy.removeUser("login"));
  EXPECT_FALSE(proxy.removeUser(""));
  // The role gate stands before the connection test: a closed object has no role.
  EXPECT_TRUE(proxy.cleanExpiredBuilds());
  EXPECT_EQ(proxy.modifications, 0);
  EXPECT_TRUE(log.entries().empty());
}

// The stored layout, checked without the code under test: a 128-byte random salt,
// and a 97-byte pwd (header 0x90) that plain AES-256-CBC under the deployment's
// phrases turns into SHA-512(password + salt area) followed by its MD5.
TEST_F(CredentialsTest, StoredSaltAndPwdFollowTheLayout) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string id = build("layout");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(id, "project", "", BuildTypeCredentials));
  const std::string password = "pass w\xc3\xb6rd";
  ASSERT_TRUE(proxy->addCredential(id, "alice", password, kFuture));
  ASSERT_TRUE(proxy->addCredential(id, "bob", password, kFuture));

  const std::vector<char> salt = ByteaOf(credential(id, "alice", "encode(salt,'hex')"));
  const std::vector<char> pwd = ByteaOf(credential(id, "alice", "encode(pwd,'hex')"));
  ASSERT_EQ(salt.size(), 128u);
  ASSERT_EQ(pwd.size(), 97u);
  EXPECT_EQ(static_cast<unsigned char>(pwd[0]), 0x90);
  EXPECT_EQ(credential(id, "alice", "exptime"), std::to_string(kFuture));
  // Each credential gets a salt of its own, so equal passwords store differently.
  EXPECT_NE(credential(id, "bob", "encode(salt,'hex')"), ToHex(salt));
  EXPECT_NE(credential(id, "bob", "encode(pwd,'hex')"), ToHex(pwd));

  const std::vector<char> hash = ExpectedHash(password, salt);
  std::vector<char> expectedPlain = hash;
  const std::vector<char> md5 = Md5(hash);
  expectedPlain.insert(expectedPlain.end(), md5.begin(), md5.end());
  EXPECT_EQ(ToHex(DecipherIndependently(pwd, mKeyPhrase, ivText())), ToHex(expectedPlain));

  // The members agree with the independent computation.
  std::vector<char> created = {1, 2, 3};
  proxy->createHash(salt, password, created);
  EXPECT_EQ(ToHex(created), ToHex(hash));
  std::vector<char> deciphered = {1, 2, 3};
  proxy->decipherHash(pwd, deciphered);
  EXPECT_EQ(ToHex(deciphered), ToHex(hash));
}

TEST_F(CredentialsTest, HashInputHasA128ByteSaltArea) {
  ProxyDb proxy(mParameters, ProxyDb::AllProxies());
  const std::vector<char> shortSalt = {'s', 'a', 'l', 't'};
  std::vector<char> padded = shortSalt;
  padded.resize(128, 0);
  std::vector<char> longSalt(200, 'x');
  const std::vector<char> cut(longSalt.begin(), longSalt.begin() + 128);
  std::vector<char> a;
  std::vector<char> b;

  proxy.createHash(shortSalt, "pw", a);
  proxy.createHash(padded, "pw", b);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ToHex(a), ToHex(ExpectedHash("pw", shortSalt)));

  proxy.createHash(longSalt, "pw", a);
  proxy.createHash(cut, "pw", b);
  EXPECT_EQ(a, b);

  proxy.createHash({}, "", a);
  EXPECT_EQ(ToHex(a), ToHex(Sha512(std::vector<char>(128, 0))));
}

// The IV phrase is decoded as far as it is hexadecimal; the rest of the IV text
// stays zero, an odd length gives zeros, the empty phrase the empty text.
TEST_F(CredentialsTest, IvTextFromTheIvPhrase) {
  const std::string good = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string ivPhrase;
    std::string ivText;
  };
  const std::vector<char> goodBytes = FromHex(good);
  std::string partly(32, '\0');
  partly[0] = '\x00';
  partly[1] = '\x11';
  partly[2] = '\x22';
  const Case cases[] = {
      {"well formed, both cases", good, std::string(goodBytes.begin(), goodBytes.end())},
      {"stops at the first non-hexadecimal pair", "001122g3" + good.substr(8), partly},
      {"odd length", good.substr(0, 63), std::string(31, '\0')},
      {"empty", "", ""},
      {"short", "4142", "AB"},
  };
  ProxyDb proxy(mParameters, ProxyDb::AllProxies());
  const std::vector<char> salt(128, 's');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usePhrases(mKeyPhrase, c.ivPhrase);
    std::vector<char> pwd;
    proxy.createHashedPassword(salt, "pw", pwd);
    ASSERT_EQ(pwd.size(), 97u);
    const std::vector<char> plain = DecipherIndependently(pwd, mKeyPhrase, c.ivText);
    ASSERT_EQ(plain.size(), 80u);
    EXPECT_EQ(ToHex(std::vector<char>(plain.begin(), plain.begin() + 64)), ToHex(ExpectedHash("pw", salt)));
    std::vector<char> hash;
    proxy.decipherHash(pwd, hash);
    EXPECT_EQ(ToHex(hash), ToHex(ExpectedHash("pw", salt)));
  }
}

// Without a usable key phrase no cipher is made: the outputs are left alone, a
// credential is stored with an empty pwd, and such a credential never matches.
TEST_F(CredentialsTest, WithoutAKeyPhraseNothingIsEnciphered) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string id = build("nokey");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(id, "project", "", BuildTypeCredentials));

  usePhrases("", mIvPhrase);
  zqtest::CapturingLog log;
  std::string phrase = "stale";
  ProxyDb::GetKeyPhrase(phrase);
  EXPECT_EQ(phrase, "");
  std::vector<char> pwd = {7};
  proxy->createHashedPassword(std::vector<char>(128, 's'), "pw", pwd);
  EXPECT_EQ(pwd, std::vector<char>{7});
  std::vector<char> hash = {7};
  proxy->decipherHash(std::vector<char>(97, 1), hash);
  EXPECT_EQ(hash, std::vector<char>{7});
  EXPECT_EQ(log.texts(vk::vkLogCritical), (std::vector<std::string>{"Invalid cipher phrase", "Invalid cipher phrase"}));

  ASSERT_TRUE(proxy->addCredential(id, "alice", "pw", kFuture));
  EXPECT_EQ(credential(id, "alice", "length(pwd)"), "0");
  EXPECT_EQ(credential(id, "alice", "length(salt)"), "128");
  std::vector<std::string> ids;
  EXPECT_TRUE(proxy->testCredentials("alice", "pw", ids));
  EXPECT_TRUE(ids.empty());
  usePhrases(mKeyPhrase, mIvPhrase);
  EXPECT_TRUE(proxy->testCredentials("alice", "pw", ids));
  EXPECT_TRUE(ids.empty());

  ProxyDb::GetKeyPhrase(phrase);
  EXPECT_EQ(phrase, mKeyPhrase);
}

TEST_F(CredentialsTest, TestCredentialsMatchesPasswordAndLoginExactly) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string first = build("first");
  const std::string second = build("second");
  const std::string other = build("other");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(first, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(second, "project", "", BuildTypePublicAndCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(other, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->addCredential(first, "alice", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(second, "alice", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(other, "alice", "another", kFuture));
  ASSERT_TRUE(proxy->addCredential(other, "bob", "pw", kFuture));
  const int hooks = proxy->modifications;
  EXPECT_EQ(hooks, 3 + 4);
  zqtest::CapturingLog log;

  struct Case {
    const char* login;
    const char* password;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"alice", "pw", {first, second}},
      {"alice", "another", {other}},
      {"alice", "pw!", {}},
      {"alice", "p", {}},
      {"alice", "", {}},
      {"Alice", "pw", {}},
      {"bob", "pw", {other}},
      {"nobody", "pw", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " / " + c.password);
    std::vector<std::string> ids = {"before"};
    EXPECT_TRUE(proxy->testCredentials(c.login, c.password, ids));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], "before");
    std::vector<std::string> found(ids.begin() + 1, ids.end());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = c.matches;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }

  // Adding again replaces the credential: one row, a new salt, the new password.
  const std::string oldSalt = credential(first, "alice", "encode(salt,'hex')");
  ASSERT_TRUE(proxy->addCredential(first, "alice", "renewed", kFuture));
  EXPECT_EQ(credential(first, "alice", "count(*)"), "1");
  EXPECT_NE(credential(first, "alice", "encode(salt,'hex')"), oldSalt);
  std::vector<std::string> ids;
  EXPECT_TRUE(proxy->testCredentials("alice", "renewed", ids));
  EXPECT_EQ(ids, std::vector<std::string>{first});

  EXPECT_TRUE(log.entries().empty());

  // A pwd whose checksum no longer fits (one bit of its first block flipped) matches
  // nothing; the toolkit says why.
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"BuildCredentials\" SET pwd = set_byte(pwd, 1, "
                   "get_byte(pwd, 1) # 1) WHERE login='bob'"));
  ids.clear();
  EXPECT_TRUE(proxy->testCredentials("bob", "pw", ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Checksum error"});
  EXPECT_EQ(proxy->modifications, hooks + 1);
}

// A credential's whole life on a Serivanth proxy, with the build types that depend
// on the credentials left.
TEST_F(CredentialsTest, LifecycleOnASerivanthProxy) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string onlyCredentials = build("creds");
  const std::string both = build("both");
  const std::string publicOnly = build("public");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(onlyCredentials, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(both, "project", "", BuildTypePublicAndCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(publicOnly, "project", "", BuildTypePublic));
  ASSERT_TRUE(proxy->addCredential(onlyCredentials, "alice", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(onlyCredentials, "bob", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(both, "alice", "pw", kFuture));
  zqtest::CapturingLog log;
  proxy->modifications = 0;

  // Prolonging (and shortening) moves the expiry; the hook also runs when nothing
  // matched.
  EXPECT_TRUE(proxy->updateCredential(onlyCredentials, "alice", kPast));
  EXPECT_EQ(credential(onlyCredentials, "alice", "exptime"), std::to_string(kPast));
  EXPECT_TRUE(proxy->updateCredential(onlyCredentials, "nobody", kFuture));
  EXPECT_EQ(proxy->modifications, 2);

  // An expired credential still matches until the clean-up has run.
  std::vector<std::string> ids;
  EXPECT_TRUE(proxy->testCredentials("alice", "pw", ids));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(proxy->cleanExpiredBuilds());
  EXPECT_EQ(credential(onlyCredentials, "alice", "count(*)"), "0");
  ids.clear();
  EXPECT_TRUE(proxy->testCredentials("alice", "pw", ids));
  EXPECT_EQ(ids, std::vector<std::string>{both});
  EXPECT_EQ(buildType(onlyCredentials), "1");  // bob is left

  // Removing a login's credential tells whether the build has any left.
  bool noneLeft = true;
  EXPECT_TRUE(proxy->removeCredential(both, "nobody", noneLeft));
  EXPECT_FALSE(noneLeft);
  EXPECT_TRUE(proxy->removeCredential(onlyCredentials, "bob", noneLeft));
  EXPECT_TRUE(noneLeft);
  EXPECT_EQ(proxy->modifications, 4);
  // The clean-up removes the credentials-only build nobody can open any longer.
  EXPECT_TRUE(proxy->cleanExpiredBuilds());
  EXPECT_EQ(buildType(onlyCredentials), "<none>");
  EXPECT_EQ(buildType(both), "3");

  // The last credential of a public-and-credentials build expires: public only.
  EXPECT_TRUE(proxy->updateCredential(both, "alice", kPast));
  EXPECT_TRUE(proxy->cleanExpiredBuilds());
  EXPECT_EQ(buildType(both), "2");
  EXPECT_EQ(buildType(publicOnly), "2");
  EXPECT_EQ(proxy->modifications, 5);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(CredentialsTest, RemoveUserWithdrawsALoginOrPublicAccess) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string aliceOnly = build("aliceonly");
  const std::string shared = build("shared");
  const std::string both = build("both");
  const std::string bothNoCredential = build("bothnone");
  const std::string publicOnly = build("public");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(aliceOnly, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(shared, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(both, "project", "", BuildTypePublicAndCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(bothNoCredential, "project", "", BuildTypePublicAndCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(publicOnly, "project", "", BuildTypePublic));
  ASSERT_TRUE(proxy->addCredential(aliceOnly, "alice", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(shared, "alice", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(shared, "carol", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(both, "alice", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(both, "carol", "pw", kFuture));
  zqtest::CapturingLog log;
  proxy->modifications = 0;

  EXPECT_TRUE(proxy->removeUser("alice"));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"BuildCredentials\" WHERE login='alice'"), "0");
  EXPECT_EQ(buildType(aliceOnly), "<none>");
  EXPECT_EQ(buildType(shared), "1");
  EXPECT_EQ(buildType(both), "3");
  // The clean-up that follows also gives a public-and-credentials build without
  // credentials public access only.
  EXPECT_EQ(buildType(bothNoCredential), "2");

  EXPECT_TRUE(proxy->removeUser(""));
  EXPECT_EQ(buildType(publicOnly), "<none>");
  EXPECT_EQ(buildType(bothNoCredential), "<none>");
  EXPECT_EQ(buildType(both), "1");
  EXPECT_EQ(buildType(shared), "1");
  EXPECT_EQ(credentialCount(both), "1");
  EXPECT_EQ(proxy->modifications, 0);
  EXPECT_TRUE(log.entries().empty());
}

// Failures of the clean-up and of withdrawing public access, with their lines; a
// failed step stops the ones after it.
TEST_F(CredentialsTest, CleanUpFailuresAreLogged) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string orphan = build("orphan");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(orphan, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(exec("ALTER TABLE \"ProxyAdministration\".\"BuildCredentials\" RENAME TO \"Moved\""));
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->cleanExpiredBuilds());
    const std::vector<std::string> lines = log.texts(vk::vkLogCritical);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Failed to clean Expired Builds ERROR:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("BuildCredentials"), std::string::npos) << lines[0];
    // The credentials-only build without credentials was not touched.
    EXPECT_EQ(buildType(orphan), "1");
  }
  {
    zqtest::CapturingLog log;
    bool noneLeft = true;
    EXPECT_FALSE(proxy->removeCredential(orphan, "alice", noneLeft));
    EXPECT_FALSE(noneLeft);
    EXPECT_FALSE(proxy->removeUser("alice"));
    EXPECT_TRUE(log.entries().empty());
  }
  ASSERT_TRUE(exec("ALTER TABLE \"ProxyAdministration\".\"Moved\" RENAME TO \"BuildCredentials\""));
  ASSERT_TRUE(exec("ALTER TABLE \"ProxyAdministration\".\"Builds\" RENAME COLUMN qeltype TO moved"));
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->removeUser(""));
    const std::vector<std::string> lines = log.texts(vk::vkLogCritical);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Failed to update build type ERROR:", 0), 0u) << lines[0];
  }
}

// Each clean-up is all or nothing: a statement refused after others have run leaves
// credentials and builds exactly as they were (seen from another session), and the
// same object's next call works.
TEST_F(CredentialsTest, CleanUpRefusedHalfwayChangesNothing) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string expiredOnly = build("expired");
  const std::string bothExpired = build("bothexpired");
  const std::string shared = build("shared");
  const std::string publicOnly = build("public");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(expiredOnly, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(bothExpired, "project", "", BuildTypePublicAndCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(shared, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(publicOnly, "project", "", BuildTypePublic));
  ASSERT_TRUE(proxy->addCredential(expiredOnly, "alice", "pw", kPast));
  ASSERT_TRUE(proxy->addCredential(bothExpired, "alice", "pw", kPast));
  ASSERT_TRUE(proxy->addCredential(shared, "alice", "pw", kFuture));
  ASSERT_TRUE(proxy->addCredential(shared, "carol", "pw", kFuture));
  ASSERT_TRUE(exec("CREATE FUNCTION public.refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected refusal'; "
                   "END $$ LANGUAGE plpgsql"));
  const auto state = [] {
    return sql("SELECT string_agg(dbnameorbuildid || ':' || qeltype, ',' ORDER BY dbnameorbuildid) FROM "
               "\"ProxyAdministration\".\"Builds\"") +
           " / " +
           sql("SELECT string_agg(dbnameorbuildid || ':' || login || ':' || exptime, ',' ORDER BY dbnameorbuildid, "
               "login) FROM \"ProxyAdministration\".\"BuildCredentials\"");
  };
  const std::string before = state();

  const std::string addCheck = "ALTER TABLE \"ProxyAdministration\".\"Builds\" ADD CONSTRAINT injected CHECK ";
  const std::string dropCheck = "ALTER TABLE \"ProxyAdministration\".\"Builds\" DROP CONSTRAINT injected";
  const struct {
    const char* label;
    std::string inject;
    std::string remove;
    bool (*run)(ProxyDb&);
    const char* line;
  } cases[] = {
      // The two deletions ran, the type change of the last statement is refused.
      {"clean-up, third statement", addCheck + "(qeltype <> 2) NOT VALID", dropCheck,
       [](ProxyDb& p) { return p.cleanExpiredBuilds(); }, "Failed to clean Expired Builds ERROR:"},
      // The login's and the expired credentials went, the build deletion is refused.
      {"login, third statement",
       "CREATE TRIGGER injected BEFORE DELETE ON \"ProxyAdministration\".\"Builds\" FOR EACH STATEMENT "
       "EXECUTE FUNCTION public.refuse()",
       "DROP TRIGGER injected ON \"ProxyAdministration\".\"Builds\"",
       [](ProxyDb& p) { return p.removeUser("alice"); }, "Failed to clean Expired Builds ERROR:  injected refusal"},
      // The public builds went, turning the others into credentials-only is refused.
      {"public access, second statement", addCheck + "(qeltype <> 1) NOT VALID", dropCheck,
       [](ProxyDb& p) { return p.removeUser(""); }, "Failed to update build type ERROR:"},
      // Every statement ran, the commit is refused.
      {"public access, commit",
       "CREATE CONSTRAINT TRIGGER injected AFTER DELETE ON \"ProxyAdministration\".\"BuildCredentials\" "
       "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.refuse()",
       "DROP TRIGGER injected ON \"ProxyAdministration\".\"BuildCredentials\"",
       [](ProxyDb& p) { return p.removeUser(""); }, "Failed to clean Expired Builds ERROR:  injected refusal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(exec(c.inject));
    {
      zqtest::CapturingLog log;
      EXPECT_FALSE(c.run(*proxy));
      const std::vector<std::string> lines = log.texts(vk::vkLogCritical);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
    EXPECT_EQ(state(), before);
    ASSERT_TRUE(exec(c.remove));
  }

  EXPECT_TRUE(proxy->removeUser("alice"));
  EXPECT_EQ(state(), bothExpired + ":2," + publicOnly + ":2," + shared + ":1 / " + shared + ":carol:" +
                         std::to_string(kFuture));
}

// The deletion ran but the count did not: false, nothing known about what is left,
// and the hook still runs.
TEST_F(CredentialsTest, RemoveCredentialCallsTheHookWhenOnlyTheCountFails) {
  auto proxy = openSerivanth();
  ASSERT_TRUE(proxy);
  const std::string id = build("count");
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(id, "project", "", BuildTypeCredentials));
  ASSERT_TRUE(proxy->addCredential(id, "alice", "pw", kFuture));
  // Once a deletion has run, the schema goes away under another name, so the count
  // that follows cannot find the table.
  ASSERT_TRUE(exec("CREATE FUNCTION public.hide() RETURNS trigger AS $$ BEGIN ALTER SCHEMA \"ProxyAdministration\" "
                   "RENAME TO \"Hidden\"; RETURN NULL; END $$ LANGUAGE plpgsql;"
                   "CREATE TRIGGER hide AFTER DELETE ON \"ProxyAdministration\".\"BuildCredentials\" "
                   "FOR EACH STATEMENT EXECUTE FUNCTION public.hide();"));
  proxy->modifications = 0;
  zqtest::CapturingLog log;
  bool noneLeft = true;
  EXPECT_FALSE(proxy->removeCredential(id, "alice", noneLeft));
  EXPECT_FALSE(noneLeft);
  EXPECT_EQ(proxy->modifications, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM \"Hidden\".\"BuildCredentials\""), "0");
  EXPECT_TRUE(log.entries().empty());
}

// On the other roles the schema has no credentials: the operations without a gate
// fail with the server's refusal and no log line; the clean-up reports success and
// removeUser failure, both without touching the database.
class CredentialsRoleGateTest : public CredentialsTest, public ::testing::WithParamInterface<ProxyRole> {};

TEST_P(CredentialsRoleGateTest, OtherRolesHaveNoCredentials) {
  ASSERT_TRUE(createProxy(GetParam()));
  CountingProxyDb proxy(mParameters, ProxyDb::AllProxies());
  ASSERT_TRUE(proxy.openProxyConnection());
  ASSERT_EQ(proxy.getProxyRole(), GetParam());
  const std::string id = build("gate");
  ASSERT_TRUE(proxy.createOrReplaceBuildStatus(id, "project", GetParam() == DynamicRole ? "source" : "",
                                               BuildTypeNone));
  proxy.modifications = 0;
  zqtest::CapturingLog log;
  bool noneLeft = true;
  std::vector<std::string> ids;
  EXPECT_FALSE(proxy.addCredential(id, "alice", "pw", kFuture));
  EXPECT_FALSE(proxy.updateCredential(id, "alice", kFuture));
  EXPECT_FALSE(proxy.removeCredential(id, "alice", noneLeft));
  EXPECT_FALSE(noneLeft);
  EXPECT_FALSE(proxy.testCredentials("alice", "pw", ids));
  // Had they run, both would have failed on the missing table and column and said so.
  EXPECT_TRUE(proxy.cleanExpiredBuilds());
  EXPECT_FALSE(proxy.removeUser("alice"));
  EXPECT_FALSE(proxy.removeUser(""));
  EXPECT_EQ(proxy.modifications, 0);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"Builds\""), "1");
}
INSTANTIATE_TEST_SUITE_P(MorvantaRoles, CredentialsRoleGateTest,
                         ::testing::Values(DynamicRole, StaticRole, GeneratorRole), RoleName);

}  // namespace
}  // namespace proxydbtest
