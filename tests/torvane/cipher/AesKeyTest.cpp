/*
 * Checks the rules by which a key judges its own bytes and mode, and that each key object owns its
 * bytes. The length decides the type, and the mode matters only in that zero makes a non-empty key
 * invalid. An empty key is valid, while a new or cleared key holds one zero byte and is invalid,
 * so forgetting to set a key cannot turn into pass-through.
 */
#include <gtest/gtest.h>

#include "torvane/cipher/AesKey.h"

using zq::proxy::AesKey;

namespace {

// One length and mode given to set, with the validity and key type expected back.
struct KeyCase {
  int length;
  int mode;
  bool valid;
  int type;
};

// Length 0 is the pass-through key whatever the mode; a non-zero mode other than
// the three known ones still makes a valid key.
const KeyCase kKeyCases[] = {
    {0, 0, true, zq::proxy::AesKeyNone},     {0, 5, true, zq::proxy::AesKeyNone},
    {16, 0, false, zq::proxy::AesKeyInvalid}, {16, 1, true, zq::proxy::AesKey128},
    {24, 2, true, zq::proxy::AesKey192},     {32, 3, true, zq::proxy::AesKey256},
    {32, 9, true, zq::proxy::AesKey256},     {24, -1, true, zq::proxy::AesKey192},
    {1, 1, false, zq::proxy::AesKeyInvalid}, {15, 1, false, zq::proxy::AesKeyInvalid},
    {17, 1, false, zq::proxy::AesKeyInvalid}, {31, 1, false, zq::proxy::AesKeyInvalid},
    {33, 1, false, zq::proxy::AesKeyInvalid}, {64, 1, false, zq::proxy::AesKeyInvalid},
};

}  // namespace

TEST(AesKey, NewKeyIsOneZeroByteAndInvalidNotEmpty) {
  AesKey key;
  EXPECT_EQ(key.getBytes(), std::vector<char>(1, 0));
  EXPECT_EQ(key.getMode(), 0);
  EXPECT_FALSE(key.isValid());
  EXPECT_EQ(key.getKeyType(), zq::proxy::AesKeyInvalid);
}

TEST(AesKey, ValidityAndTypeFollowLengthAndMode) {
  for (const KeyCase& c : kKeyCases) {
    AesKey key;
    // The content of the key plays no part in its validity, so a repeated letter is enough.
    key.set(std::vector<char>(static_cast<std::size_t>(c.length), 'k'), c.mode);
    EXPECT_EQ(key.isValid(), c.valid) << c.length << " bytes, mode " << c.mode;
    EXPECT_EQ(key.getKeyType(), c.type) << c.length << " bytes, mode " << c.mode;
    EXPECT_EQ(key.getBytes().size(), static_cast<std::size_t>(c.length));
    EXPECT_EQ(key.getMode(), c.mode);
  }
}

TEST(AesKey, ClearLeavesOneZeroByteAndModeNone) {
  AesKey key;
  key.set(std::vector<char>(32, 'k'), zq::proxy::AesModeCbc);
  key.clear();
  EXPECT_EQ(key.getBytes(), std::vector<char>(1, 0));
  EXPECT_EQ(key.getMode(), 0);
  EXPECT_EQ(key.getKeyType(), zq::proxy::AesKeyInvalid);

  // Clearing an empty key makes its storage grow from zero bytes to one, and turns a valid key
  // into an invalid one.
  AesKey empty;
  empty.set({}, zq::proxy::AesModeCbc);
  empty.clear();
  EXPECT_EQ(empty.getBytes(), std::vector<char>(1, 0));
}

TEST(AesKey, CopiesAreDeepAndSelfAssignmentKeepsTheKey) {
  const std::vector<char> bytes(24, 'a');
  AesKey original;
  original.set(bytes, zq::proxy::AesModeOfb);

  AesKey copy(original);
  AesKey assigned;
  // The target already holds a shorter key, so the assignment has to replace 16 bytes by 24 and
  // not merely fill an unset key.
  assigned.set(std::vector<char>(16, 'z'), zq::proxy::AesModeCbc);
  assigned = original;
  // Changing the source after both copies are made would show up in them if they shared its
  // storage.
  original.set(std::vector<char>(32, 'b'), zq::proxy::AesModeCfb128);

  for (const AesKey* key : {&copy, &assigned}) {
    EXPECT_EQ(key->getBytes(), bytes);
    EXPECT_EQ(key->getMode(), zq::proxy::AesModeOfb);
  }
  EXPECT_EQ(original.getBytes(), std::vector<char>(32, 'b'));

  // The alias names the same object, so the next line is a self-assignment; releasing the old
  // bytes before copying would lose the key.
  AesKey& alias = copy;
  copy = alias;
  EXPECT_EQ(copy.getBytes(), bytes);
  EXPECT_EQ(copy.getMode(), zq::proxy::AesModeOfb);

  // The argument comes from the key being set. If it is a reference to the key's own bytes, set
  // must not wipe or release them before it has copied them.
  copy.set(copy.getBytes(), zq::proxy::AesModeCbc);
  EXPECT_EQ(copy.getBytes(), bytes);
  EXPECT_EQ(copy.getMode(), zq::proxy::AesModeCbc);
}
