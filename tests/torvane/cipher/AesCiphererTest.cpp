#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CipherTestSupport.h"
#include "common/CapturingLog.h"
#include "torvane/cipher/AesCipherer.h"

using ciphertest::Bytes;
using ciphertest::FromHex;
using ciphertest::ToHex;
using zq::proxy::AesCipherer;
using zq::proxy::AesKey;

namespace {

// Fixed key material; the expected bytes below were made with the openssl command
// line tool ("openssl enc -aes-<bits>-<mode> -K <key> -iv <iv> -nosalt") over the
// data, or over the data followed by its MD5 digest, with the header byte put in
// front by hand.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIvHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kData = "The quick brown fox!";  // 20 bytes
const std::string kDataMd5Hex = "09a0694059eb5e81861773ed4ff57c00";

struct GoldenCase {
  int mode;
  int bits;
  bool checksum;
  const char* framed;  // header byte + ciphertext
};

const GoldenCase kGolden[] = {
    {zq::proxy::AesModeCbc, 128, false, "0c66c79eeb9465863ede43c216978135de6377b6e38fff0c63e54c69a575519be1"},
    {zq::proxy::AesModeCbc, 128, true,
     "8c66c79eeb9465863ede43c216978135deef4d3a72e0d3c14b116c31b5f4fdd38f14473a81bee23e65344543fe21f8e0e5"},
    {zq::proxy::AesModeCbc, 192, false, "0c2c7e989df3c67fdb9a87927ed5aca4ef2dbd69299678c3718d94e12ec1d54f3b"},
    {zq::proxy::AesModeCbc, 192, true,
     "8c2c7e989df3c67fdb9a87927ed5aca4ef38f730ff6d720da10ccc04d1f473415b7ec23a2c2fc8825b1d2c9535eb4ccb9c"},
    {zq::proxy::AesModeCbc, 256, false, "0c64bac78bf92341822f9cb229d519900698b38444d6594904f0baa0f6c15f5e02"},
    {zq::proxy::AesModeCbc, 256, true,
     "8c64bac78bf92341822f9cb229d5199006dd742da92c8d39ca7cfda9c58d7e0c80cf86a8a58b810e5fe36cbcf98fa66aa2"},
    {zq::proxy::AesModeCfb128, 128, false, "000a70b4de8768611dab835ca55bd0ffaf6f847c0e"},
    {zq::proxy::AesModeCfb128, 128, true, "800a70b4de8768611dab835ca55bd0ffaf6f847c0e8154a1703c9094c055039e7dfc87eef0"},
    {zq::proxy::AesModeCfb128, 192, false, "00aaabb4c6be1e2d5a63b0c73fe5aaeb102179fcbf"},
    {zq::proxy::AesModeCfb128, 192, true, "80aaabb4c6be1e2d5a63b0c73fe5aaeb102179fcbfb9d932742120d6d3e37549b66c508d0b"},
    {zq::proxy::AesModeCfb128, 256, false, "0088f764dd07cd156e646b8af7647c82c0b4c232b2"},
    {zq::proxy::AesModeCfb128, 256, true, "8088f764dd07cd156e646b8af7647c82c0b4c232b23586c863921d7edbe1eb1341b192a30b"},
    {zq::proxy::AesModeOfb, 128, false, "000a70b4de8768611dab835ca55bd0ffaf8d828de8"},
    {zq::proxy::AesModeOfb, 128, true, "800a70b4de8768611dab835ca55bd0ffaf8d828de8f80b5531b8a4f13365d16555d4425369"},
    {zq::proxy::AesModeOfb, 192, false, "00aaabb4c6be1e2d5a63b0c73fe5aaeb106e0c6a4f"},
    {zq::proxy::AesModeOfb, 192, true, "80aaabb4c6be1e2d5a63b0c73fe5aaeb106e0c6a4ff7b32c043b5951a04d13dd6d5bf8c8be"},
    {zq::proxy::AesModeOfb, 256, false, "0088f764dd07cd156e646b8af7647c82c051b29aef"},
    {zq::proxy::AesModeOfb, 256, true, "8088f764dd07cd156e646b8af7647c82c051b29aef44c669686d8096cb07b6add83b11ef3f"},
};

AesKey MakeKey(int bits, int mode) {
  std::vector<char> bytes = FromHex(kKeyHex);
  bytes.resize(static_cast<std::size_t>(bits / 8));
  AesKey key;
  key.set(bytes, mode);
  return key;
}

AesCipherer MakeCipherer(int bits, int mode) { return AesCipherer(MakeKey(bits, mode), FromHex(kIvHex)); }

AesCipherer PassThrough() {
  AesKey empty;
  empty.set({}, zq::proxy::AesModeNone);
  return AesCipherer(empty, {});
}

std::string Describe(int mode, int bits, bool checksum) {
  return "mode " + std::to_string(mode) + ", " + std::to_string(bits) + " bits, checksum " +
         (checksum ? "on" : "off");
}

template <class Byte>
std::vector<char> AsChars(const std::vector<Byte>& bytes) {
  return std::vector<char>(bytes.begin(), bytes.end());
}

std::vector<std::string> Criticals(const zqtest::CapturingLog& log) { return log.texts(vk::vkLogCritical); }

using Lines = std::vector<std::string>;

}  // namespace

// Both output element types come from one template; each test runs for both.
template <class Byte>
class AesCiphererOutput : public ::testing::Test {};
using OutputTypes = ::testing::Types<char, signed char>;
TYPED_TEST_SUITE(AesCiphererOutput, OutputTypes);

TYPED_TEST(AesCiphererOutput, GoldenBuffersForEveryModeKeySizeAndChecksum) {
  for (const GoldenCase& c : kGolden) {
    const AesCipherer cipherer = MakeCipherer(c.bits, c.mode);
    ASSERT_TRUE(cipherer.isReady());
    std::vector<TypeParam> framed;
    ASSERT_TRUE(cipherer.encrypt(kData.data(), static_cast<int>(kData.size()), c.checksum, framed));
    EXPECT_EQ(ToHex(AsChars(framed)), c.framed) << Describe(c.mode, c.bits, c.checksum);

    const std::vector<char> golden = FromHex(c.framed);
    std::vector<TypeParam> plain;
    ASSERT_TRUE(cipherer.decrypt(golden.data(), static_cast<int>(golden.size()), plain));
    EXPECT_EQ(AsChars(plain), Bytes(kData)) << Describe(c.mode, c.bits, c.checksum);
  }
}

TYPED_TEST(AesCiphererOutput, PassThroughFramesDataInClear) {
  const AesCipherer cipherer = PassThrough();
  ASSERT_TRUE(cipherer.isReady());
  const std::string abcMd5 = "900150983cd24fb0d6963f7d28e17f72";  // RFC 1321 test vector
  std::vector<TypeParam> framed;
  ASSERT_TRUE(cipherer.encrypt("abc", 3, true, framed));
  EXPECT_EQ(ToHex(AsChars(framed)), "80" + abcMd5 + "616263");
  std::vector<TypeParam> plain;
  ASSERT_TRUE(cipherer.decrypt(reinterpret_cast<const char*>(framed.data()), 20, plain));
  EXPECT_EQ(AsChars(plain), Bytes("abc"));

  ASSERT_TRUE(cipherer.encrypt("abc", 3, false, framed));
  EXPECT_EQ(ToHex(AsChars(framed)), "00616263");
  ASSERT_TRUE(cipherer.decrypt(reinterpret_cast<const char*>(framed.data()), 4, plain));
  EXPECT_EQ(AsChars(plain), Bytes("abc"));
}

TYPED_TEST(AesCiphererOutput, EveryLengthRoundTripsWithTheSizeAndHeaderOfTheFormat) {
  for (int mode : {zq::proxy::AesModeCbc, zq::proxy::AesModeCfb128, zq::proxy::AesModeOfb}) {
    for (int bits : {128, 192, 256}) {
      const AesCipherer cipherer = MakeCipherer(bits, mode);
      for (bool checksum : {false, true}) {
        for (int length = 1; length <= 70; ++length) {
          std::string data(static_cast<std::size_t>(length), '\0');
          for (int i = 0; i < length; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>(i * 37 + 5);
          const int s = checksum ? 1 : 0;
          const int size = mode == zq::proxy::AesModeCbc ? 1 + 16 * ((length + 16 * s) / 16 + 1) : 1 + length + 16 * s;
          const int padding = size - 1 - 16 * s - length;

          std::vector<TypeParam> framed;
          ASSERT_TRUE(cipherer.encrypt(data.data(), length, checksum, framed));
          ASSERT_EQ(static_cast<int>(framed.size()), size) << Describe(mode, bits, checksum) << ", " << length;
          EXPECT_EQ(static_cast<unsigned char>(framed[0]), (checksum ? 0x80 : 0) | padding);
          std::vector<TypeParam> plain;
          ASSERT_TRUE(cipherer.decrypt(reinterpret_cast<const char*>(framed.data()), size, plain));
          EXPECT_EQ(AsChars(plain), Bytes(data)) << Describe(mode, bits, checksum) << ", " << length;
        }
      }
    }
  }
}

// A decrypt that fails after deciphering hands none of the deciphered bytes out
// (that they are wiped, too, is CipherWipeTest's part).
TYPED_TEST(AesCiphererOutput, FailuresAfterDecipheringLeaveTheOutputEmpty) {
  const std::string secret(64, 's');
  const AesCipherer cipherer = MakeCipherer(256, zq::proxy::AesModeCbc);
  std::vector<char> framed;
  ASSERT_TRUE(cipherer.encrypt(Bytes(secret), true, framed));
  ASSERT_EQ(framed.size(), 97u);  // header, 4 data blocks, the checksum block, the padding block
  struct Case {
    std::size_t flipped;  // a bit of this byte is flipped
    const char* message;
  };
  const Case cases[] = {
      // The checksum block: the padding behind it no longer reads as padding.
      {1 + 4 * 16 + 15, "Fail to finish decrypt"},
      // The first data block: the last two data blocks still decipher as they were.
      {1, "Checksum error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<char> changed = framed;
    changed[c.flipped] = static_cast<char>(changed[c.flipped] ^ 0x01);
    zqtest::CapturingLog log;
    std::vector<TypeParam> out;
    EXPECT_FALSE(cipherer.decrypt(changed.data(), static_cast<int>(changed.size()), out));
    EXPECT_EQ(Criticals(log), Lines{c.message});
    EXPECT_TRUE(out.empty());
  }
  // A pass-through buffer whose checksum does not match: its data is not handed out.
  const AesCipherer passThrough = PassThrough();
  ASSERT_TRUE(passThrough.encrypt(Bytes(secret), true, framed));
  framed[1] = static_cast<char>(framed[1] ^ 0x01);
  zqtest::CapturingLog log;
  std::vector<TypeParam> out;
  EXPECT_FALSE(passThrough.decrypt(framed.data(), static_cast<int>(framed.size()), out));
  EXPECT_EQ(Criticals(log), Lines{"Checksum error"});
  EXPECT_TRUE(out.empty());
}

TEST(AesCipherer, HashSizedBuffersHaveTheDocumentedSizesAndHeaders) {
  struct SizeCase {
    int length;
    bool checksum;
    std::size_t size;
    unsigned char header;
  };
  const SizeCase cases[] = {{64, true, 97, 0x90}, {64, false, 81, 0x10}, {20, true, 49, 0x8C}, {15, false, 17, 0x01}};
  const AesCipherer cipherer = MakeCipherer(256, zq::proxy::AesModeCbc);
  for (const SizeCase& c : cases) {
    const std::string data(static_cast<std::size_t>(c.length), 'h');
    std::vector<char> framed;
    ASSERT_TRUE(cipherer.encrypt(Bytes(data), c.checksum, framed));
    EXPECT_EQ(framed.size(), c.size) << c.length;
    EXPECT_EQ(static_cast<unsigned char>(framed[0]), c.header) << c.length;
  }
}

TEST(AesCipherer, IvFromTextIsTheMd5OfAllTheTextsBytes) {
  std::vector<char> iv(3, 'x');
  AesCipherer::ivFromText("", iv);
  EXPECT_EQ(iv, std::vector<char>(16, 0));
  AesCipherer::ivFromText("abc", iv);
  EXPECT_EQ(ToHex(iv), "900150983cd24fb0d6963f7d28e17f72");
  AesCipherer::ivFromText(std::string("a\0b", 3), iv);
  EXPECT_EQ(ToHex(iv), "70350f6027bce3713f6b76473084309b");
}

TEST(AesCipherer, InitChecksKeyThenIvThenModeWithTheirMessages) {
  struct InitCase {
    int keyLength;  // -1: a new AesKey (one zero byte, mode 0)
    int mode;
    std::size_t ivLength;
    bool ok;
    Lines lines;
  };
  const InitCase cases[] = {
      {-1, 0, 16, false, {"Invalid AES key"}},
      {16, 0, 16, false, {"Invalid AES key"}},
      {20, 1, 16, false, {"Invalid AES key"}},
      {24, 7, 16, false, {"Fail to init AES"}},
      {32, 1, 8, false, {"Wrong AES IVec size : 8"}},
      {16, 2, 0, false, {"Wrong AES IVec size : 0"}},
      {24, 7, 8, false, {"Wrong AES IVec size : 8", "Fail to init AES"}},
      {0, 0, 0, true, {}},
      {0, 1, 5, true, {}},
      {16, 1, 16, true, {}},
      {24, 2, 16, true, {}},
      {32, 3, 16, true, {}},
  };
  for (const InitCase& c : cases) {
    zqtest::CapturingLog log;
    AesKey key;
    if (c.keyLength >= 0) key.set(std::vector<char>(static_cast<std::size_t>(c.keyLength), 'k'), c.mode);
    AesCipherer cipherer;
    EXPECT_EQ(cipherer.init(key, std::vector<char>(c.ivLength, 'i')), c.ok) << c.keyLength << "/" << c.mode;
    EXPECT_EQ(cipherer.isReady(), c.ok);
    EXPECT_EQ(Criticals(log), c.lines) << c.keyLength << "/" << c.mode << "/" << c.ivLength;
    std::vector<char> out;
    EXPECT_EQ(cipherer.encrypt(Bytes("data"), false, out), c.ok);
  }
}

TEST(AesCipherer, ConstructorReportsInitThroughIsReady) {
  zqtest::CapturingLog log;
  EXPECT_FALSE(AesCipherer().isReady());
  EXPECT_TRUE(MakeCipherer(128, zq::proxy::AesModeCbc).isReady());
  EXPECT_FALSE(AesCipherer(MakeKey(128, zq::proxy::AesModeCbc), std::vector<char>(15, 0)).isReady());
  EXPECT_EQ(Criticals(log), Lines{"Wrong AES IVec size : 15"});
}

TEST(AesCipherer, AFailedInitLeavesTheCiphererUnusableAndANewOneReplacesEverything) {
  zqtest::CapturingLog log;
  AesCipherer cipherer = MakeCipherer(256, zq::proxy::AesModeCbc);
  ASSERT_FALSE(cipherer.init(MakeKey(256, zq::proxy::AesModeCbc), std::vector<char>(8, 0)));
  std::vector<char> out;
  EXPECT_FALSE(cipherer.encrypt(Bytes(kData), true, out));
  EXPECT_FALSE(cipherer.decrypt(FromHex(kGolden[5].framed), out));

  ASSERT_TRUE(cipherer.init(MakeKey(128, zq::proxy::AesModeOfb), FromHex(kIvHex)));
  ASSERT_TRUE(cipherer.encrypt(Bytes(kData), true, out));
  EXPECT_EQ(ToHex(out), kGolden[13].framed);

  AesKey empty;
  empty.set({}, 0);
  ASSERT_TRUE(cipherer.init(empty, std::vector<char>(3, 0)));
  ASSERT_TRUE(cipherer.encrypt("abc", 3, false, out));
  EXPECT_EQ(ToHex(out), "00616263");
}

TEST(AesCipherer, CopiesAndAssignmentsCipherLikeTheirSource) {
  const AesCipherer source = MakeCipherer(192, zq::proxy::AesModeCfb128);
  const AesCipherer copy(source);  // NOLINT(performance-unnecessary-copy-initialization)
  AesCipherer assigned = MakeCipherer(128, zq::proxy::AesModeCbc);
  assigned = source;
  for (const AesCipherer* cipherer : {&copy, static_cast<const AesCipherer*>(&assigned)}) {
    ASSERT_TRUE(cipherer->isReady());
    std::vector<char> out;
    ASSERT_TRUE(cipherer->encrypt(Bytes(kData), true, out));
    EXPECT_EQ(ToHex(out), kGolden[9].framed);
  }

  AesCipherer& alias = assigned;
  assigned = alias;
  std::vector<char> out;
  ASSERT_TRUE(assigned.encrypt(Bytes(kData), true, out));
  EXPECT_EQ(ToHex(out), kGolden[9].framed);

  // Copying re-runs init, so a cipherer that is not ready stays so, with its message.
  zqtest::CapturingLog log;
  const AesCipherer broken(MakeKey(128, zq::proxy::AesModeCbc), std::vector<char>(8, 0));
  log.clear();
  assigned = broken;
  EXPECT_FALSE(assigned.isReady());
  EXPECT_FALSE(AesCipherer(broken).isReady());
  EXPECT_EQ(Criticals(log), (Lines{"Wrong AES IVec size : 8", "Wrong AES IVec size : 8"}));

  const AesCipherer passThrough(PassThrough());
  ASSERT_TRUE(passThrough.isReady());
  ASSERT_TRUE(passThrough.encrypt("abc", 3, false, out));
  EXPECT_EQ(ToHex(out), "00616263");
}

TEST(AesCipherer, EmptyInputSucceedsWithTheOutputUntouchedOnlyWhenReady) {
  const std::vector<char> sentinel = Bytes("untouched");
  std::vector<signed char> signedSentinel(sentinel.begin(), sentinel.end());
  for (const AesCipherer& cipherer : {MakeCipherer(256, zq::proxy::AesModeCbc), PassThrough()}) {
    std::vector<char> out = sentinel;
    EXPECT_TRUE(cipherer.encrypt(std::vector<char>(), true, out));
    EXPECT_TRUE(cipherer.encrypt("x", 0, true, out));
    EXPECT_TRUE(cipherer.decrypt(std::vector<char>(), out));
    EXPECT_TRUE(cipherer.decrypt("x", 0, out));
    EXPECT_EQ(out, sentinel);
    std::vector<signed char> signedOut = signedSentinel;
    EXPECT_TRUE(cipherer.encrypt("x", 0, false, signedOut));
    EXPECT_TRUE(cipherer.decrypt("x", 0, signedOut));
    EXPECT_EQ(signedOut, signedSentinel);
  }
  const AesCipherer notReady;
  std::vector<char> out = sentinel;
  EXPECT_FALSE(notReady.encrypt(std::vector<char>(), true, out));
  EXPECT_FALSE(notReady.decrypt(std::vector<char>(), out));
  EXPECT_FALSE(notReady.encrypt(Bytes("abc"), true, out));
  EXPECT_FALSE(notReady.decrypt(FromHex("00616263"), out));
  EXPECT_EQ(out, sentinel);
}

TEST(AesCipherer, NegativeLengthsFailWithoutAMessage) {
  zqtest::CapturingLog log;
  for (const AesCipherer& cipherer : {MakeCipherer(256, zq::proxy::AesModeCbc), PassThrough()}) {
    std::vector<char> out;
    EXPECT_FALSE(cipherer.decrypt("\x10", -1, out));
    EXPECT_FALSE(cipherer.encrypt("abc", -3, true, out));
  }
  EXPECT_TRUE(Criticals(log).empty());
}

TEST(AesCipherer, KeyedDecryptRefusesHeadersThatDoNotFitTheBuffer) {
  struct HeaderCase {
    int mode;
    std::string framedHex;
    Lines lines;
  };
  const std::string block(32, 'a');  // 16 bytes of ciphertext
  const HeaderCase cases[] = {
      // The header claims more padding (and checksum) than the buffer holds.
      {zq::proxy::AesModeCbc, "7f" + block, {"Fail to decrypt data"}},
      {zq::proxy::AesModeCbc, "90" + block, {"Fail to decrypt data"}},
      {zq::proxy::AesModeCfb128, "ff" + block, {"Fail to decrypt data"}},
      {zq::proxy::AesModeCbc, "81", {"Fail to decrypt data"}},
      {zq::proxy::AesModeCbc, "80" + std::string(30, 'a'), {"Fail to decrypt data"}},
      // CBC needs whole blocks.
      {zq::proxy::AesModeCbc, "00" + std::string(30, 'a'), {"Fail to finish decrypt"}},
      {zq::proxy::AesModeCbc, "00", {"Fail to finish decrypt"}},
  };
  for (const HeaderCase& c : cases) {
    zqtest::CapturingLog log;
    const AesCipherer cipherer = MakeCipherer(128, c.mode);
    std::vector<char> out;
    EXPECT_FALSE(cipherer.decrypt(FromHex(c.framedHex), out)) << c.framedHex;
    EXPECT_EQ(Criticals(log), c.lines) << c.framedHex;
  }
}

TEST(AesCipherer, TheHeadersPaddingCountIsTrusted) {
  const AesCipherer cipherer = MakeCipherer(256, zq::proxy::AesModeCbc);
  // Without a checksum a wrong count gives data of the wrong length.
  std::vector<char> framed = FromHex(kGolden[4].framed);
  framed[0] = 0x0B;
  std::vector<char> plain;
  ASSERT_TRUE(cipherer.decrypt(framed, plain));
  EXPECT_EQ(plain.size(), kData.size() + 1);
  EXPECT_EQ(std::string(plain.data(), kData.size()), kData);

  // With a checksum it fails the checksum.
  zqtest::CapturingLog log;
  framed = FromHex(kGolden[5].framed);
  framed[0] = static_cast<char>(0x8D);
  EXPECT_FALSE(cipherer.decrypt(framed, plain));
  EXPECT_EQ(Criticals(log), Lines{"Checksum error"});
}

TEST(AesCipherer, ChangedCiphertextFailsTheChecksumOrThePadding) {
  for (int mode : {zq::proxy::AesModeCbc, zq::proxy::AesModeCfb128, zq::proxy::AesModeOfb}) {
    const AesCipherer cipherer = MakeCipherer(256, mode);
    std::vector<char> framed;
    ASSERT_TRUE(cipherer.encrypt(Bytes(kData), true, framed));
    for (std::size_t i = 1; i < framed.size(); ++i) {
      zqtest::CapturingLog log;
      std::vector<char> changed = framed;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      std::vector<char> plain;
      EXPECT_FALSE(cipherer.decrypt(changed, plain)) << "mode " << mode << ", byte " << i;
      const Lines lines = Criticals(log);
      ASSERT_EQ(lines.size(), 1u);
      if (mode == zq::proxy::AesModeCbc) {
        EXPECT_TRUE(lines[0] == "Fail to finish decrypt" || lines[0] == "Checksum error") << lines[0];
      } else {
        EXPECT_EQ(lines[0], "Checksum error");
      }
    }
  }
}

TEST(AesCipherer, AWrongKeyDoesNotDecipher) {
  std::vector<char> framed = FromHex(kGolden[5].framed);
  AesKey other = MakeKey(256, zq::proxy::AesModeCbc);
  std::vector<char> bytes = other.getBytes();
  bytes[0] = static_cast<char>(bytes[0] ^ 0x80);
  other.set(bytes, zq::proxy::AesModeCbc);
  zqtest::CapturingLog log;
  std::vector<char> plain;
  EXPECT_FALSE(AesCipherer(other, FromHex(kIvHex)).decrypt(framed, plain));
  ASSERT_EQ(Criticals(log).size(), 1u);
}

TEST(AesCipherer, PassThroughDecryptRefusesKeyedOrShortBuffers) {
  const AesCipherer cipherer = PassThrough();
  {
    zqtest::CapturingLog log;
    std::vector<char> out;
    for (const GoldenCase& c : kGolden) {
      if (c.mode == zq::proxy::AesModeCbc) {
        EXPECT_FALSE(cipherer.decrypt(FromHex(c.framed), out)) << c.framed;
      }
    }
    EXPECT_FALSE(cipherer.decrypt(FromHex("01616263"), out));
    EXPECT_FALSE(cipherer.decrypt(FromHex("80" + std::string(30, '0')), out));  // 16 bytes in all
    EXPECT_FALSE(cipherer.decrypt(FromHex("80"), out));
    EXPECT_TRUE(Criticals(log).empty());
  }
  {
    zqtest::CapturingLog log;
    std::vector<char> out;
    EXPECT_FALSE(cipherer.decrypt(FromHex("80" + std::string(32, '0') + "616263"), out));
    EXPECT_EQ(Criticals(log), Lines{"Checksum error"});
  }
  // A checksum over no data at all: MD5 of the empty text.
  std::vector<char> out = Bytes("stale");
  ASSERT_TRUE(cipherer.decrypt(FromHex("80d41d8cd98f00b204e9800998ecf8427e"), out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(cipherer.decrypt(FromHex("80" + kDataMd5Hex + ToHex(Bytes(kData))), out));
  EXPECT_EQ(out, Bytes(kData));
}
