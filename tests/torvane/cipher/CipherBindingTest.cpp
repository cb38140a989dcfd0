/*
 * Runs two libraries with the same cipher code side by side in one process and checks that each is
 * bound to its own secrets file. The fixture gives each library a file with a different phrase
 * through that library's own environment variable. Every call builds a new cipherer, so a test can
 * change a variable between calls and the next call sees it. The IV text and the data are the same
 * on both sides, which leaves the phrase as the one cause of a difference.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CipherTestSupport.h"
#include "KestruneSide.h"
#include "common/CapturingLog.h"
#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/KeyPhrases.h"

using ciphertest::Bytes;
using ciphertest::ScopedEnv;
using ciphertest::TempDir;

namespace {

const std::string kTorvanePhrase = "3c9e1a7f5b2d8046c1e3a5f7092b4d6e8f0a1c3e5b7d9f2a4c6e8b0d1f3a5c7e";
const std::string kKestrunePhrase = "a4f2c6e8b0d1f3a5c7e93c9e1a7f5b2d8046c1e3a5f7092b4d6e8f0a1c3e5b7d";
const std::string kIvText = "binding iv text";
const std::vector<char> kData = Bytes("a secret setting of 32 bytes....");

// Creation and enciphering are joined, so false can mean either a refused phrase or a failed
// encryption. The checksum is on, which lets a decipher under the wrong key be noticed.
bool TorvaneEncipher(const std::vector<char>& data, std::vector<char>& out) {
  std::unique_ptr<zq::proxy::AesCipherer> cipherer;
  return zq::proxy::createCipherer(cipherer, kIvText) && cipherer->encrypt(data, true, out);
}

bool TorvaneDecipher(const std::vector<char>& in, std::vector<char>& out) {
  std::unique_ptr<zq::proxy::AesCipherer> cipherer;
  return zq::proxy::createCipherer(cipherer, kIvText) && cipherer->decrypt(in, out);
}

// Each library reads its own secrets file.
class CipherBinding : public ::testing::Test {
 protected:
  // The files get mode 0600 because a secrets file that others can read is refused.
  void SetUp() override {
    mTorvane = std::make_unique<ScopedEnv>("TORVANE_SECRETS_FILE",
                                           mDir.write("torvane.conf", "key_phrase=" + kTorvanePhrase + "\n", 0600));
    mKestrune = std::make_unique<ScopedEnv>(
        "KESTRUNE_SECRETS_FILE", mDir.write("kestrune.conf", "key_phrase=" + kKestrunePhrase + "\n", 0600));
  }

  // Declared first and so destroyed last: the variables are restored before the folder they point
  // into is removed.
  TempDir mDir;
  std::unique_ptr<ScopedEnv> mTorvane;
  std::unique_ptr<ScopedEnv> mKestrune;
};

}  // namespace

TEST_F(CipherBinding, EachLibraryDeciphersOnlyWhatItEnciphered) {
  std::vector<char> byTorvane;
  std::vector<char> byKestrune;
  ASSERT_TRUE(TorvaneEncipher(kData, byTorvane));
  ASSERT_TRUE(kestruneside::Encipher(kIvText, kData, byKestrune));
  EXPECT_NE(byTorvane, byKestrune);

  std::vector<char> plain;
  ASSERT_TRUE(TorvaneDecipher(byTorvane, plain));
  EXPECT_EQ(plain, kData);
  ASSERT_TRUE(kestruneside::Decipher(kIvText, byKestrune, plain));
  EXPECT_EQ(plain, kData);

  // Starts capturing after the successful calls, so the two critical lines counted below belong to
  // the two refused ones.
  zqtest::CapturingLog log;
  EXPECT_FALSE(kestruneside::Decipher(kIvText, byTorvane, plain));
  EXPECT_FALSE(TorvaneDecipher(byKestrune, plain));
  EXPECT_EQ(log.texts(vk::vkLogCritical).size(), 2u);
}

// With equal phrases the outputs must match byte for byte, which shows that key derivation, IV,
// framing and checksum are the same in both libraries.
TEST_F(CipherBinding, OnlyThePhraseDiffersBetweenTheCopies) {
  // The fixture's guard must end before the next one starts. Ending it later would restore the
  // older value over the one just set.
  mKestrune.reset();
  ScopedEnv same("KESTRUNE_SECRETS_FILE", mDir.write("same.conf", "key_phrase=" + kTorvanePhrase + "\n", 0600));
  std::vector<char> byTorvane;
  std::vector<char> byKestrune;
  ASSERT_TRUE(TorvaneEncipher(kData, byTorvane));
  ASSERT_TRUE(kestruneside::Encipher(kIvText, kData, byKestrune));
  EXPECT_EQ(byTorvane, byKestrune);
}

TEST_F(CipherBinding, LibKestruneNeverReadsLibTorvanesFile) {
  mKestrune.reset();
  {
    // With its variable unset, libKestrune falls back to its own default path, although
    // libTorvane's variable is still set to an existing file.
    ScopedEnv unset("KESTRUNE_SECRETS_FILE", nullptr);
    EXPECT_EQ(kestruneside::SecretsFilePath(), "/etc/kestrune/secrets.conf");
    EXPECT_EQ(zq::proxy::SecretsFilePath(), mDir.path() + "/torvane.conf");
  }
  // An absent file must make libKestrune fail, not borrow the other phrase; the last check shows
  // that libTorvane's phrase was usable all along.
  ScopedEnv absent("KESTRUNE_SECRETS_FILE", mDir.path() + "/absent.conf");
  zqtest::CapturingLog log;
  std::vector<char> out;
  EXPECT_FALSE(kestruneside::Encipher(kIvText, kData, out));
  EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Invalid cipher phrase"});
  EXPECT_TRUE(TorvaneEncipher(kData, out));
}
