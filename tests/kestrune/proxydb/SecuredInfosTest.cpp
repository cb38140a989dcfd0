#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../torvane/cipher/CipherTestSupport.h"
#include "common/CapturingLog.h"
#include "kestrune/proxydb/SecuredInfos.h"
#include "vksystem/vkIniFile.h"

namespace {

using ciphertest::ScopedEnv;
using ciphertest::TempDir;
using ciphertest::ToHex;
using vk::vkVariant;
using Map = vk::vkVariant::vkVariantMapImpl;
using zq::proxy::SecuredLoadInfos;
using zq::proxy::SecuredSaveInfos;
using zq::proxy::UnSecuredSaveInfos;

std::string RandomHex(std::size_t bytes) {
  std::vector<char> random(bytes);
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), int(random.size())), 1);
  return ToHex(random);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SecuredInfosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mKestrune = mSecrets.write("kestrune.conf", phrases(), 0600);
    mOther = mSecrets.write("torvane.conf", phrases(), 0600);
    mEnv = std::make_unique<ScopedEnv>("KESTRUNE_SECRETS_FILE", mKestrune);
    mFolder = mData.path() + "/daemon/settings";
    mFile = mFolder + "/data.ini";
  }

  static std::string phrases() {
    // The IV text is any 64 characters, not necessarily hexadecimal.
    return "key_phrase=" + RandomHex(32) + "\niv_phrase=" + RandomHex(16) + "settings-iv-text-of-64-chars!!!!\n";
  }

  // The file's "data" line, to damage it.
  void rewriteData(const std::string& data) {
    Map content;
    ASSERT_TRUE(vk::LoadIniFile(mFile, content));
    content["ciphered"].asMap()["data"] = vkVariant(data);
    ASSERT_TRUE(vk::SaveIniFile(mFile, content, false));
  }

  std::string data() {
    Map content;
    vk::LoadIniFile(mFile, content);
    return content.getValuePath("ciphered/data", vkVariant()).toString();
  }

  TempDir mSecrets;
  TempDir mData;
  std::string mKestrune, mOther, mFolder, mFile;
  std::unique_ptr<ScopedEnv> mEnv;
  Map mSecret{{"password", vkVariant("p4ss'\"$$\nword")}, {"count", vkVariant(42)}, {"nested", vkVariant(Map{{"a", vkVariant(true)}})}};
};

TEST_F(SecuredInfosTest, SaveThenLoadMergesPlainAndCipheredMembers) {
  ASSERT_TRUE(UnSecuredSaveInfos(mFolder, Map{{"host", vkVariant("h1")}, {"net", vkVariant(Map{{"port", vkVariant(5)}})}}, false));
  ASSERT_TRUE(SecuredSaveInfos(7, mFolder, "ignored", mSecret));

  // The secret values are nowhere in the file; the hex text is lowercase.
  const std::string text = ReadFile(mFile);
  EXPECT_EQ(text.find("p4ss"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
  const std::string hex = data();
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  Map out;
  ASSERT_TRUE(SecuredLoadInfos(7, mFolder, "", out, false));
  EXPECT_EQ(out.at("host"), vkVariant("h1"));
  EXPECT_EQ(out.at("net").asMap().at("port"), vkVariant("5"));  // plain values come back as text
  EXPECT_EQ(out.at("password"), mSecret.at("password"));
  EXPECT_EQ(out.at("count"), vkVariant(42));
  EXPECT_EQ(out.at("nested"), mSecret.at("nested"));
  EXPECT_EQ(out.at("cryptversion"), vkVariant(3));
  EXPECT_EQ(out.at("version"), vkVariant(7));
  EXPECT_EQ(out.at("ciphered").asMap().at("data"), vkVariant(hex));

  // Owner read and write, group read, nothing for others.
  struct stat info;
  ASSERT_EQ(::stat(mFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // Either case is read.
  std::string upper = hex;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  rewriteData(upper);
  EXPECT_TRUE(SecuredLoadInfos(7, mFolder, "", out, false));
}

TEST_F(SecuredInfosTest, RefusedLoads) {
  ASSERT_TRUE(SecuredSaveInfos(7, mFolder, "", mSecret));
  const std::string hex = data();
  struct Case {
    const char* name;
    std::string data;
    const char* critical;
  };
  const Case cases[] = {
      // Not decoded: as many zero bytes as pairs, which do not decipher.
      {"odd length", hex.substr(1), nullptr},
      {"empty", "", "ciphered/data is empty"},
      // Decoding stops at the bad pair; the zero bytes behind it fail the decryption.
      {"not hexadecimal", hex.substr(0, 10) + "zz" + hex.substr(12), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewriteData(c.data);
    zqtest::CapturingLog log;
    Map out;
    EXPECT_FALSE(SecuredLoadInfos(7, mFolder, "", out, false));
    if (c.critical) {
      EXPECT_TRUE(log.has(vk::vkLogCritical, c.critical));
    }
    EXPECT_EQ(out.count("password"), 0u);
    // plainOnly never deciphers.
    EXPECT_TRUE(SecuredLoadInfos(7, mFolder, "", out, true));
    EXPECT_EQ(out.at("ciphered").asMap().at("data"), vkVariant(c.data));
  }
  rewriteData(hex);

  {
    zqtest::CapturingLog log;
    Map out;
    EXPECT_FALSE(SecuredLoadInfos(8, mFolder, "", out, false));
    EXPECT_TRUE(log.has(vk::vkLogCritical, "Stored data : invalid content version"));
  }
  {
    // libKestrune reads its own phrases only: with the file's phrases given to
    // libTorvane and others to libKestrune, the file does not decipher.
    ScopedEnv torvane("TORVANE_SECRETS_FILE", mKestrune);
    ScopedEnv other("KESTRUNE_SECRETS_FILE", mOther);
    zqtest::CapturingLog log;
    Map out;
    EXPECT_FALSE(SecuredLoadInfos(7, mFolder, "", out, false));
    EXPECT_EQ(out.count("password"), 0u);
  }
  {
    // Without a key phrase nothing is deciphered, nor saved.
    ScopedEnv none("KESTRUNE_SECRETS_FILE", mSecrets.path() + "/missing.conf");
    zqtest::CapturingLog log;
    Map out;
    EXPECT_FALSE(SecuredLoadInfos(7, mFolder, "", out, false));
    EXPECT_TRUE(log.has(vk::vkLogCritical, "Invalid cipher phrase"));
    EXPECT_FALSE(SecuredSaveInfos(7, mFolder, "", mSecret));
  }
  Map out;
  EXPECT_TRUE(SecuredLoadInfos(7, mFolder, "", out, false));
}

TEST_F(SecuredInfosTest, KeyConflictBetweenPlainAndCipheredMembers) {
  ASSERT_TRUE(SecuredSaveInfos(7, mFolder, "", mSecret));
  ASSERT_TRUE(UnSecuredSaveInfos(mFolder, Map{{"nested", vkVariant("plain")}}, true));
  zqtest::CapturingLog log;
  Map out;
  EXPECT_FALSE(SecuredLoadInfos(7, mFolder, "", out, false));
  EXPECT_TRUE(log.has(vk::vkLogCritical, "Key conflict between General and ciphered sections : nested"));
  // Merged in key order up to the conflict.
  EXPECT_EQ(out.at("count"), vkVariant(42));
  EXPECT_EQ(out.at("cryptversion"), vkVariant(3));
  EXPECT_EQ(out.count("password"), 0u);
}

TEST_F(SecuredInfosTest, Paths) {
  // Backslashes become slashes; the missing folder is made, by the loader too.
  const std::string windowsLike = mData.path() + "\\win\\folder";
  Map out;
  EXPECT_FALSE(SecuredLoadInfos(1, windowsLike, "", out, false));
  struct stat info;
  EXPECT_EQ(::stat((mData.path() + "/win/folder").c_str(), &info), 0);
  EXPECT_TRUE(SecuredSaveInfos(1, windowsLike + "\\", "", mSecret));
  EXPECT_TRUE(SecuredLoadInfos(1, mData.path() + "/win/folder/", "", out, false));

  EXPECT_FALSE(SecuredSaveInfos(1, "", "", mSecret));
  EXPECT_FALSE(UnSecuredSaveInfos("", mSecret, false));
  EXPECT_FALSE(SecuredLoadInfos(1, "", "", out, true));
  // A folder that cannot be made: a file stands in the way.
  const std::string blocked = mSecrets.write("blocker", "x", 0600) + "/sub";
  EXPECT_FALSE(SecuredSaveInfos(1, blocked, "", mSecret));

  const std::string fresh = mData.path() + "/fresh";
  EXPECT_FALSE(UnSecuredSaveInfos(fresh, Map{{"a", vkVariant("b")}}, true));
  EXPECT_NE(::stat((fresh + "/data.ini").c_str(), &info), 0);
}

}  // namespace
