/*
 * Checks the path from a secrets file and an IV text to a working cipherer. The fixture writes a
 * phrase to a file, points the environment variable at it and calls createCipherer, which decodes
 * the phrase into the key and digests the text into the IV. Correct results are compared with
 * fixed bytes, so a change in key, IV, mode or framing shows up. Every refusal must leave the
 * caller's holder as it was. A phrase that is missing or malformed must also be logged as invalid,
 * and never lead to a cipherer without a key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "CipherTestSupport.h"
#include "common/CapturingLog.h"
#include "torvane/cipher/CreateCipherer.h"

using ciphertest::Bytes;
using ciphertest::FromHex;
using ciphertest::ScopedEnv;
using ciphertest::TempDir;
using ciphertest::ToHex;
using zq::proxy::AesCipherer;
using zq::proxy::createCipherer;

namespace {

// Throw-away phrases of these tests; the expected bytes were made with the openssl
// command line tool, the key being the phrase itself and the IV the MD5 digest of
// the IV text, over the data followed by its MD5 digest.
const std::string kPhrase256 = "19adec561524353ff248ec92d40ad1a948082ed030c569c462e30646a25f99c7";
const std::string kPhrase192 = "df02610ce5e271f6d6de217ecf5ab6ee26729ba47a1639b2";
const std::string kPhrase128 = "9fe54262af30253a108536eb02b1b9a6";
const std::string kIvText = "credential iv text";
const std::string kData = "The quick brown fox!";

// 64 bytes 00..3f under kPhrase256: the size and header of a credential hash.
const std::string kHash256 =
    "902fb445cd84d08281faeecb4796b935dd3b248d5490803c3ee2a3fa83623ff8303378ec65ca320ad8723b0933397ff479eeb17b5ff7"
    "b9f26c879870324340f61965226f1502a003f2e08672bfbf5dbab881b632fc213f9306312a4ffa6333f25b";
// 20 bytes of text and 16 of digest are padded to 48, so with the header this is 49 bytes, or 98
// digits.
const std::string kData192 = "8c055e300258fa7e96184ea19d8dfa25bce06a569a8d7ff94499ca524d62901f3a9f61de4f275aaf88c9952a6c25e1e85e";
const std::string kData128 = "8c50b73a2858629dbcb05942543272270fd55f0528dbc8447a2e537e3178854d6e9e9b7b88569acefd37def5aa4ebea25e";
// kData under kPhrase256 with the empty IV text, so a zero IV.
const std::string kData256ZeroIv =
    "8cff7b00d0c204b694ca87d9a939008dc2b439abcda556ed052aa091ec889fbff37765cce409cea2c5cc1be4ef922c65ef";

using Lines = std::vector<std::string>;

std::string Upper(std::string text) {
  // The lambda takes an unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Counts from 0 to 63, so a byte that is lost or moved changes the result.
std::vector<char> HashBytes() {
  std::vector<char> hash(64);
  for (int i = 0; i < 64; ++i) hash[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return hash;
}

// Points libTorvane at a secrets file of the test's own.
class CreateCipherer : public ::testing::Test {
 protected:
  void usePhrase(const std::string& phrase) { useFile("key_phrase=" + phrase + "\n"); }
  // Each call overwrites the same file. The mode can be loosened to test the refusal of a file
  // that others can read.
  void useFile(const std::string& content, mode_t mode = 0600) {
    mPath = mDir.write("secrets.conf", content, mode);
    mEnv.reset();  // restore before setting again, or the old guard would undo the new value
    mEnv = std::make_unique<ScopedEnv>("TORVANE_SECRETS_FILE", mPath);
  }
  // Encrypts with the checksum on and returns hexadecimal. If no cipherer is made, the test is
  // marked as failed and the result is an empty string, so the caller's comparison fails too
  // instead of following a null pointer.
  std::string enciphered(const std::string& ivText, const std::vector<char>& data) {
    std::unique_ptr<AesCipherer> cipherer;
    EXPECT_TRUE(createCipherer(cipherer, ivText));
    std::vector<char> out;
    if (cipherer) {
      EXPECT_TRUE(cipherer->encrypt(data, true, out));
    }
    return ToHex(out);
  }

  // Must stay ahead of mEnv: members are destroyed in reverse order, so the variable is restored
  // while the folder still exists.
  TempDir mDir;
  std::string mPath;
  std::unique_ptr<ScopedEnv> mEnv;
};

}  // namespace

TEST_F(CreateCipherer, PhraseLengthChoosesTheAesKeySizeInCbcEitherCase) {
  struct PhraseCase {
    const std::string& phrase;
    // Held by value because the table fills it from temporaries; the two references beside it name
    // constants that outlive the table.
    const std::vector<char> data;
    const std::string& golden;
  };
  const PhraseCase cases[] = {
      {kPhrase128, Bytes(kData), kData128}, {kPhrase192, Bytes(kData), kData192}, {kPhrase256, HashBytes(), kHash256}};
  for (const PhraseCase& c : cases) {
    // The golden bytes are the same for both spellings, since the phrase is decoded as hexadecimal
    // and not used as text.
    for (const std::string& phrase : {c.phrase, Upper(c.phrase)}) {
      zqtest::CapturingLog log;
      usePhrase(phrase);
      EXPECT_EQ(enciphered(kIvText, c.data), c.golden) << phrase;
      EXPECT_TRUE(log.entries().empty());
    }
  }
  // 64 bytes of hash and 16 of digest make 80, a whole number of blocks, so a full block of
  // padding follows. With the header that is 1 + 80 + 16 = 97 bytes, at two digits each.
  EXPECT_EQ(kHash256.size(), 2u * 97);
}

TEST_F(CreateCipherer, TheIvIsTheDigestOfTheWholeIvText) {
  usePhrase(kPhrase256);
  // An empty text is a special case: it gives an IV of zeros, not the MD5 digest of no bytes.
  EXPECT_EQ(enciphered("", Bytes(kData)), kData256ZeroIv);

  // The explicit length keeps the zero byte and what follows it. A digest that stopped at the zero
  // would see just "a", which the last check of this test rules out.
  const std::string withZero("a\0b", 3);
  zq::proxy::AesKey key;
  key.set(FromHex(kPhrase256), zq::proxy::AesModeCbc);
  // Built from key and IV directly, without createCipherer, so the expected bytes do not depend on
  // the code under test for the IV.
  const AesCipherer byHand(key, FromHex("70350f6027bce3713f6b76473084309b"));  // MD5 of "a\0b"
  std::vector<char> expected;
  ASSERT_TRUE(byHand.encrypt(Bytes(kData), true, expected));
  EXPECT_EQ(enciphered(withZero, Bytes(kData)), ToHex(expected));
  EXPECT_NE(enciphered("a", Bytes(kData)), ToHex(expected));
}

TEST_F(CreateCipherer, DeciphersOnlyWithTheSameIvText) {
  usePhrase(kPhrase256);
  std::unique_ptr<AesCipherer> writer;
  ASSERT_TRUE(createCipherer(writer, kIvText));
  std::vector<char> framed;
  ASSERT_TRUE(writer->encrypt(HashBytes(), true, framed));
  ASSERT_EQ(framed.size(), 97u);
  // 0x10 for the 16 bytes of padding, plus 0x80 for the checksum.
  EXPECT_EQ(static_cast<unsigned char>(framed[0]), 0x90);

  std::unique_ptr<AesCipherer> reader;
  // A second cipherer made from the same text must read the frame, so nothing but the phrase and
  // the text has to be kept to decipher it later.
  ASSERT_TRUE(createCipherer(reader, kIvText));
  std::vector<char> plain;
  ASSERT_TRUE(reader->decrypt(framed, plain));
  EXPECT_EQ(plain, HashBytes());

  zqtest::CapturingLog log;
  std::unique_ptr<AesCipherer> other;
  // In CBC a wrong IV spoils just the first block of the plain text. The padding at the end still
  // comes out right, so it is the checksum that catches the mismatch.
  ASSERT_TRUE(createCipherer(other, kIvText + "!"));
  EXPECT_FALSE(other->decrypt(framed, plain));
  EXPECT_EQ(log.texts(vk::vkLogCritical), Lines{"Checksum error"});
}

// A holder that is not empty is refused before anything is logged, and the object in it stays in
// place, still not ready. Callers have to pass an empty holder.
TEST_F(CreateCipherer, RefusesAHolderThatIsAlreadySet) {
  usePhrase(kPhrase128);
  std::unique_ptr<AesCipherer> cipherer(new AesCipherer);
  AesCipherer* const held = cipherer.get();
  zqtest::CapturingLog log;
  EXPECT_FALSE(createCipherer(cipherer, kIvText));
  EXPECT_EQ(cipherer.get(), held);
  EXPECT_FALSE(cipherer->isReady());
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(CreateCipherer, InvalidPhrasesFailClosed) {
  // In order: 40 digits decode to 20 bytes, which is no AES key size; no digits at all, which must
  // not become the empty pass-through key; a bad last digit; a bad first digit; one digit too few;
  // one too many; and a bad character in the middle of an otherwise good phrase.
  const std::string cases[] = {
      std::string(40, 'a'),
      "",
      kPhrase256.substr(0, 63) + "g",
      "x" + kPhrase256.substr(1),
      kPhrase256.substr(0, 63),
      kPhrase256 + "0",
      kPhrase128.substr(0, 10) + "-" + kPhrase128.substr(11),
  };
  for (const std::string& phrase : cases) {
    // A new log for each phrase, so the single line expected below cannot come from an earlier
    // one.
    zqtest::CapturingLog log;
    usePhrase(phrase);
    std::unique_ptr<AesCipherer> cipherer;
    EXPECT_FALSE(createCipherer(cipherer, kIvText)) << phrase;
    EXPECT_FALSE(cipherer) << phrase;
    EXPECT_EQ(log.texts(vk::vkLogCritical), Lines{"Invalid cipher phrase"}) << phrase;
  }
}

TEST_F(CreateCipherer, NoPhraseProvidedFailsClosed) {
  struct Setup {
    const char* what;
    std::string content;
    mode_t mode;
    // Number of critical lines expected. The file with loose permissions gives two, as its refusal
    // is logged before the general message.
    std::size_t lines;
  };
  const Setup setups[] = {
      {"no key_phrase line", "iv_phrase=" + kPhrase256 + "\n", 0600, 1},
      {"a file others can read", "key_phrase=" + kPhrase256 + "\n", 0644, 2},
  };
  for (const Setup& s : setups) {
    zqtest::CapturingLog log;
    useFile(s.content, s.mode);
    std::unique_ptr<AesCipherer> cipherer;
    EXPECT_FALSE(createCipherer(cipherer, kIvText)) << s.what;
    EXPECT_FALSE(cipherer);
    const Lines lines = log.texts(vk::vkLogCritical);
    ASSERT_EQ(lines.size(), s.lines) << s.what;
    EXPECT_EQ(lines.back(), "Invalid cipher phrase");
    // The messages must not carry the phrase, even when the file that holds it is the reason for
    // the refusal.
    for (const std::string& line : lines) EXPECT_EQ(line.find(kPhrase256), std::string::npos);
  }

  zqtest::CapturingLog log;
  // Placed over the fixture's own guard and undone first, at the end of the test. An absent file
  // gives the general message alone, like a file without the phrase.
  ScopedEnv missing("TORVANE_SECRETS_FILE", mDir.path() + "/absent.conf");
  std::unique_ptr<AesCipherer> cipherer;
  EXPECT_FALSE(createCipherer(cipherer, kIvText));
  EXPECT_EQ(log.texts(vk::vkLogCritical), Lines{"Invalid cipher phrase"});
}
