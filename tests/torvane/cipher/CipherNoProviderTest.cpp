// With only OpenSSL's null provider loaded, no algorithm can be fetched: the
// cipherer is made (choosing a cipher needs no provider) but no context can be
// initialised and no digest computed. Run as a program of its own, since the
// provider choice holds for the whole process.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "CipherTestSupport.h"
#include "common/CapturingLog.h"
#include "torvane/cipher/AesCipherer.h"
#include "torvane/proxydb/ProxyDb.h"

using zq::proxy::AesCipherer;
using zq::proxy::AesKey;

namespace {

// Loading a provider explicitly before the first fetch keeps the default one out.
class NullProviderOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    mProvider = OSSL_PROVIDER_load(nullptr, "null");
    ASSERT_NE(mProvider, nullptr);
  }
  void TearDown() override {
    if (mProvider != nullptr) OSSL_PROVIDER_unload(mProvider);
  }

 private:
  OSSL_PROVIDER* mProvider = nullptr;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NullProviderOnly);

using Lines = std::vector<std::string>;

}  // namespace

TEST(CipherWithoutProviders, ContextFailuresHaveTheirMessages) {
  AesKey key;
  key.set(std::vector<char>(32, 'k'), zq::proxy::AesModeCbc);
  const AesCipherer cipherer(key, std::vector<char>(16, 'i'));
  ASSERT_TRUE(cipherer.isReady());

  zqtest::CapturingLog log;
  std::vector<char> out;
  EXPECT_FALSE(cipherer.encrypt(ciphertest::Bytes("data"), false, out));
  EXPECT_FALSE(cipherer.decrypt(std::vector<char>(17, '\x10'), out));
  EXPECT_EQ(log.texts(vk::vkLogCritical), (Lines{"Fail to init AES ctx", "Fail to decrypt"}));
}

TEST(CipherWithoutProviders, NoMd5MeansNoIvAndNoChecksum) {
  std::vector<char> iv;
  AesCipherer::ivFromText("", iv);
  EXPECT_EQ(iv, std::vector<char>(16, 0));
  AesCipherer::ivFromText("iv text", iv);
  EXPECT_TRUE(iv.empty());

  zqtest::CapturingLog log;
  AesKey key;
  key.set(std::vector<char>(32, 'k'), zq::proxy::AesModeCbc);
  EXPECT_FALSE(AesCipherer(key, iv).isReady());
  EXPECT_EQ(log.texts(vk::vkLogCritical), Lines{"Wrong AES IVec size : 0"});

  AesKey empty;
  empty.set({}, zq::proxy::AesModeNone);
  const AesCipherer passThrough(empty, {});
  std::vector<char> out;
  EXPECT_FALSE(passThrough.encrypt(ciphertest::Bytes("abc"), true, out));
  EXPECT_TRUE(passThrough.encrypt(ciphertest::Bytes("abc"), false, out));
}

// A hash of zeros standing in for a digest that could not be computed would be
// the same for every password.
TEST(CipherWithoutProviders, NoDigestGivesNoPasswordHash) {
  const zq::proxy::ProxyDb proxy(vkPgDb::vkPostgreConnectionParameters(), zq::proxy::ProxyDb::SerivanthProxy());
  std::vector<char> hash = {1, 2, 3};
  proxy.createHash(std::vector<char>(128, 's'), "pw", hash);
  EXPECT_TRUE(hash.empty());
}
