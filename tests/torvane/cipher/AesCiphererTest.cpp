/*
 * Checks the framed buffers of AesCipherer, the messages it logs and how it behaves after failed
 * or repeated initialisation. A frame starts with a header byte whose top bit says that an MD5
 * checksum is present and whose low seven bits count the padding bytes. With a key, the checksum
 * follows the data and is enciphered with it; in pass-through mode, which an empty key selects, it
 * stands in clear before the data. The tests compare results with the golden frames and data from
 * the shared test header and read the messages through a CapturingLog, which has to exist before
 * the call it observes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AesCiphererTestData.h"

using namespace aestest;

TEST(AesCipherer, HashSizedBuffersHaveTheDocumentedSizesAndHeaders) {
  struct SizeCase {
    int length;
    bool checksum;
    std::size_t size;
    unsigned char header;
  };
  // CBC fills up to whole blocks of 16 and adds a full block when the length already fits. 64
  // bytes and 16 of checksum make 80, plus 16 of padding and the header 97, with header 0x80 | 16
  // = 0x90. 20 bytes and the checksum make 36, plus 12 of padding and the header 49, with header
  // 0x8C.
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
  // Empty text is the exception: it gives 16 zero bytes, not the MD5 of nothing. The vector is
  // resized from 3 to 16.
  AesCipherer::ivFromText("", iv);
  EXPECT_EQ(iv, std::vector<char>(16, 0));
  AesCipherer::ivFromText("abc", iv);
  EXPECT_EQ(ToHex(iv), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length keeps the zero byte and the b behind it; a plain literal would end at the
  // a.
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
  // A key that is not empty needs 16, 24 or 32 bytes and a mode other than 0. A wrong IV size does
  // not end the checks, so the row with mode 7 and 8 IV bytes logs two messages. An empty key
  // means pass-through and is accepted with mode 0 and with IVs of 0 or 5 bytes.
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
    // Length 0 sets an empty key, which is valid, while -1 skips the call and leaves the default
    // key, which is not.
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
  // A single message: the default constructor leaves the cipherer not ready without logging
  // anything.
  EXPECT_EQ(Criticals(log), Lines{"Wrong AES IVec size : 15"});
}

TEST(AesCipherer, AFailedInitLeavesTheCiphererUnusableAndANewOneReplacesEverything) {
  zqtest::CapturingLog log;
  AesCipherer cipherer = MakeCipherer(256, zq::proxy::AesModeCbc);
  // The cipherer was ready before. The failed init must not leave the earlier key usable, so both
  // calls below fail even though the frame fits that key.
  ASSERT_FALSE(cipherer.init(MakeKey(256, zq::proxy::AesModeCbc), std::vector<char>(8, 0)));
  std::vector<char> out;
  EXPECT_FALSE(cipherer.encrypt(Bytes(kData), true, out));
  EXPECT_FALSE(cipherer.decrypt(FromHex(kGolden[5].framed), out));

  ASSERT_TRUE(cipherer.init(MakeKey(128, zq::proxy::AesModeOfb), FromHex(kIvHex)));
  ASSERT_TRUE(cipherer.encrypt(Bytes(kData), true, out));
  // The tests pick golden frames by index: 5 is CBC with 256 bits, 9 is CFB128 with 192 and 13 is
  // OFB with 128, each with checksum. Reordering kGolden would break them.
  EXPECT_EQ(ToHex(out), kGolden[13].framed);

  AesKey empty;
  empty.set({}, 0);
  // Going from a keyed to a pass-through cipherer also works through init; the 3-byte IV does not
  // matter here.
  ASSERT_TRUE(cipherer.init(empty, std::vector<char>(3, 0)));
  ASSERT_TRUE(cipherer.encrypt("abc", 3, false, out));
  EXPECT_EQ(ToHex(out), "00616263");
}

TEST(AesCipherer, CopiesAndAssignmentsCipherLikeTheirSource) {
  const AesCipherer source = MakeCipherer(192, zq::proxy::AesModeCfb128);
  const AesCipherer copy(source);  // NOLINT(performance-unnecessary-copy-initialization)
  // Starts with another key size and mode than the source, so anything left over from before the
  // assignment would change the output.
  AesCipherer assigned = MakeCipherer(128, zq::proxy::AesModeCbc);
  assigned = source;
  for (const AesCipherer* cipherer : {&copy, static_cast<const AesCipherer*>(&assigned)}) {
    ASSERT_TRUE(cipherer->isReady());
    std::vector<char> out;
    ASSERT_TRUE(cipherer->encrypt(Bytes(kData), true, out));
    EXPECT_EQ(ToHex(out), kGolden[9].framed);
  }

  AesCipherer& alias = assigned;
  // The reference names the same object, so this is a self-assignment; an operator that cleared
  // its state before copying would lose the key here.
  assigned = alias;
  std::vector<char> out;
  ASSERT_TRUE(assigned.encrypt(Bytes(kData), true, out));
  EXPECT_EQ(ToHex(out), kGolden[9].framed);

  // Copying re-runs init, so a cipherer that is not ready stays so, with its message.
  zqtest::CapturingLog log;
  const AesCipherer broken(MakeKey(128, zq::proxy::AesModeCbc), std::vector<char>(8, 0));
  // Drops the message from constructing broken, so the two lines expected below come from the
  // assignment and the copy.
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
  // Readiness is checked before the empty input is accepted, so even empty calls fail here. A
  // default cipherer is not a pass-through one either: it refuses 00616263, which a pass-through
  // cipherer would read as abc.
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
    // The buffers do hold bytes; the negative length alone makes the calls fail, for keyed and
    // pass-through cipherers alike.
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
  // Padding plus 16 for a checksum must fit into the bytes behind the header. 7f claims 127 of 16
  // and 90 claims 16 + 16 = 32 of 16. 80 needs 16 but has 15. A header of 00 claims nothing, so
  // those two rows get past this check and fail later, when the cipher is finished.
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
  // The real count is 12. Claiming 11 makes the result one byte longer than the data, because its
  // length is worked out from the header.
  framed[0] = 0x0B;
  std::vector<char> plain;
  ASSERT_TRUE(cipherer.decrypt(framed, plain));
  EXPECT_EQ(plain.size(), kData.size() + 1);
  EXPECT_EQ(std::string(plain.data(), kData.size()), kData);

  // With a checksum it fails the checksum.
  zqtest::CapturingLog log;
  framed = FromHex(kGolden[5].framed);
  // 13 instead of 12 cuts the data one byte short, so the MD5 no longer matches.
  framed[0] = static_cast<char>(0x8D);
  EXPECT_FALSE(cipherer.decrypt(framed, plain));
  EXPECT_EQ(Criticals(log), Lines{"Checksum error"});
}

TEST(AesCipherer, ChangedCiphertextFailsTheChecksumOrThePadding) {
  for (int mode : {zq::proxy::AesModeCbc, zq::proxy::AesModeCfb128, zq::proxy::AesModeOfb}) {
    const AesCipherer cipherer = MakeCipherer(256, mode);
    std::vector<char> framed;
    ASSERT_TRUE(cipherer.encrypt(Bytes(kData), true, framed));
    // Starts behind the header, whose changes are covered by the test before this one.
    for (std::size_t i = 1; i < framed.size(); ++i) {
      zqtest::CapturingLog log;
      std::vector<char> changed = framed;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      std::vector<char> plain;
      EXPECT_FALSE(cipherer.decrypt(changed, plain)) << "mode " << mode << ", byte " << i;
      const Lines lines = Criticals(log);
      ASSERT_EQ(lines.size(), 1u);
      // In CBC a changed bit garbles its own block and flips a bit in the next, so it can hit the
      // padding, which is checked first, or just the data or checksum. The other two modes have no
      // padding and can fail at the checksum only.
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
  // One bit of the key differs.
  bytes[0] = static_cast<char>(bytes[0] ^ 0x80);
  other.set(bytes, zq::proxy::AesModeCbc);
  zqtest::CapturingLog log;
  std::vector<char> plain;
  EXPECT_FALSE(AesCipherer(other, FromHex(kIvHex)).decrypt(framed, plain));
  // The text is not compared: the wrong key yields arbitrary bytes, which may by chance end in
  // valid padding and then fail at the checksum instead.
  ASSERT_EQ(Criticals(log).size(), 1u);
}

TEST(AesCipherer, PassThroughDecryptRefusesKeyedOrShortBuffers) {
  const AesCipherer cipherer = PassThrough();
  {
    zqtest::CapturingLog log;
    std::vector<char> out;
    for (const GoldenCase& c : kGolden) {
      // CBC frames have at least one padding byte, which pass-through refuses by the header.
      // CFB128 and OFB frames have a count of 0, so their headers look like those of pass-through
      // frames.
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
    // Long enough to reach the comparison, where 16 zero bytes do not match the MD5 of abc. Unlike
    // the refusals above, this one is logged.
    EXPECT_FALSE(cipherer.decrypt(FromHex("80" + std::string(32, '0') + "616263"), out));
    EXPECT_EQ(Criticals(log), Lines{"Checksum error"});
  }
  // A checksum over no data at all: MD5 of the empty text.
  std::vector<char> out = Bytes("stale");
  // A frame with no data succeeds and clears the output, whereas a buffer of length 0 leaves the
  // output as it was.
  ASSERT_TRUE(cipherer.decrypt(FromHex("80d41d8cd98f00b204e9800998ecf8427e"), out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(cipherer.decrypt(FromHex("80" + kDataMd5Hex + ToHex(Bytes(kData))), out));
  EXPECT_EQ(out, Bytes(kData));
}
