#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AesCiphererTestData.h"

using namespace aestest;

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
