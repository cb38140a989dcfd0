/*
 * Tests DirectoryMessageCodec without a network, and with it the rebuilding of the public key and
 * the readers and names of the protocol. For input, raw bytes are copied into the codec's receive
 * buffer and the parse status is compared. For output, frames are composed and measured, which
 * needs a session from StartSession first. The codec's public lengths and capacities show whether
 * a failure has reset it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DirectoryTestSupport.h"
#include "kestrune/directory/DirectoryMessageCodec.h"
#include "kestrune/directory/DirectoryProtocol.h"

using namespace zq::client;

namespace {

const char* const kIdentity = "VelqoraMorvantaProxy LINUX 2.2.6.8818 1.2";

// The copy itself checks no bounds: the bytes must fit into receiveSpace(). A failed assertion
// leaves this helper only, not the calling test.
void Feed(DirectoryMessageCodec& codec, const std::string& bytes) {
  std::memcpy(codec.receiveTail(), bytes.data(), bytes.size());
  ASSERT_TRUE(codec.commitReceived(uint32_t(bytes.size())));
}

// Builds the 10 header bytes, high byte first. Header(0x800E, 43) gives "ZKTM", 80 0E, 00 00 00
// 2B. The total counts the header too, so a frame of 43 needs 33 more bytes.
std::string Header(uint16_t versionWord, uint32_t total) {
  std::string bytes = "ZKTM";
  bytes += char(versionWord >> 8);
  bytes += char(versionWord & 0xFF);
  for (int i = 3; i >= 0; --i) bytes += char((total >> (8 * i)) & 0xFF);
  return bytes;
}

// A codec with a session, its handshake already taken out of the output.
void StartSession(DirectoryMessageCodec& codec) {
  std::string pem = dirpeer::PeerPem();
  const size_t length = pem.size();
  ASSERT_TRUE(codec.beginHandshake(pem, kIdentity));
  // beginHandshake overwrites the caller's key text with zero bytes and keeps its length, so the
  // length is noted beforehand and the text cannot be used twice.
  EXPECT_EQ(pem, std::string(length, '\0'));
  ASSERT_TRUE(codec.endMessage(true));
  ASSERT_EQ(codec.outputLength, 847u);
  // Marks the output as sent, so the next beginMessage starts with no frame open.
  codec.outputSent();
}

uint32_t FrameLengthForBody(DirectoryMessageCodec& codec, uint32_t bodyLength) {
  EXPECT_TRUE(codec.beginMessage(14, true));
  EXPECT_TRUE(codec.writeUInt32(MT_DirectoryEvent));
  for (uint32_t i = 0; i < bodyLength; ++i) EXPECT_TRUE(codec.writeUInt8(uint8_t(i)));
  EXPECT_TRUE(codec.endMessage(false));
  const uint32_t length = codec.outputLength;
  codec.outputSent();
  return length;
}

}  // namespace

TEST(DirectoryMessageCodec, PartialAndDamagedHeadersGetTheirStatusInOrder) {
  DirectoryHandlerTable none;
  // The cases follow the order of the checks. A wrong magic byte is refused as soon as it is seen,
  // and version 15 before the length has come. The cases with 33 zero bytes are complete frames,
  // so their status is not caused by missing input.
  struct Case {
    const char* name;
    std::string bytes;
    DirectoryParseStatus status;
  } cases[] = {
      {"nothing", "", ParseNeedMore},
      {"magic prefix", "ZKT", ParseNeedMore},
      {"wrong second byte", "ZX", ParseBadMagic},
      {"wrong magic", "ABCDEFGHIJ", ParseBadMagic},
      {"version 15 before the length", Header(15, 0).substr(0, 6), ParseBadVersion},
      {"length 33", Header(14, 33), ParseBadLength},
      {"length above 16 MiB", Header(14, 16u * 1024 * 1024 + 1), ParseBadLength},
      {"incomplete frame", Header(14, 43), ParseNeedMore},
      {"handshake flag", Header(0x800E, 43) + std::string(33, '\0'), ParseUnexpectedHandshake},
      {"version 13", Header(13, 43) + std::string(33, '\0'), ParseBadVersion},
      {"no session", Header(14, 43) + std::string(33, '\0'), ParseNoSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryMessageCodec codec;
    Feed(codec, c.bytes);
    EXPECT_EQ(codec.parseMessage(none, nullptr), c.status);
    // Only "need more" keeps the bytes; every refusal resets.
    EXPECT_EQ(codec.inputLength, c.status == ParseNeedMore ? c.bytes.size() : 0u);
  }
}

TEST(DirectoryMessageCodec, FrameSizesPaddingAndOutputGrowth) {
  dirpeer::KeySetting setting;
  DirectoryMessageCodec codec;
  StartSession(codec);
  // Sizes grow in steps of 16: bodies of 0 and 4 bytes both give 43, while 5 needs another block
  // and gives 59. A body of 1000 gives 43 + 63 * 16 = 1051.
  EXPECT_EQ(FrameLengthForBody(codec, 0), 43u);
  EXPECT_EQ(FrameLengthForBody(codec, 4), 43u);
  EXPECT_EQ(FrameLengthForBody(codec, 5), 59u);  // 15 pad bytes
  EXPECT_EQ(FrameLengthForBody(codec, 8), 59u);
  // Zero means no enlarged buffer is in use yet. Later the capacity is the doubled size that fits,
  // 2048 for 1051 bytes and 4096 for 2555, and it remains after outputSent().
  EXPECT_EQ(codec.outputCapacity, 0u);
  EXPECT_EQ(FrameLengthForBody(codec, 1000), 1051u);
  EXPECT_EQ(codec.outputCapacity, 2048u);
  EXPECT_EQ(FrameLengthForBody(codec, 2504), 2555u);
  EXPECT_EQ(codec.outputCapacity, 4096u);
}

TEST(DirectoryPublicKey, RebuiltFromTheOneLineSetting) {
  std::string pem = "old";
  {
    dirpeer::KeySetting setting;
    ASSERT_TRUE(BuildDirectoryPublicKey(pem));
    EXPECT_EQ(pem, dirpeer::PeerPem());
    EXPECT_EQ(pem.size(), 451u);
  }
  {
    // With the setting missing, the output is emptied, so a caller that ignores the result does
    // not go on with the previous key.
    dirpeer::KeySetting missing("", false);
    EXPECT_FALSE(BuildDirectoryPublicKey(pem));
    EXPECT_EQ(pem, "");
  }
  dirpeer::KeySetting notBase64("MIIB IjAN");
  EXPECT_FALSE(BuildDirectoryPublicKey(pem));
}

TEST(DirectoryMessageCodec, MisusedCompositionFailsAndResets) {
  DirectoryMessageCodec codec;
  EXPECT_TRUE(codec.beginMessage(14, true));
  EXPECT_FALSE(codec.endMessage(false)) << "no session before a handshake";
  EXPECT_EQ(codec.outputLength, 0u);
  EXPECT_FALSE(codec.beginMessage(8, true));
  EXPECT_EQ(codec.outputLength, 0u);
  // Works again because the failures before it reset the codec. The second call then fails and
  // drops the open frame too.
  EXPECT_TRUE(codec.beginMessage(14, true));
  EXPECT_FALSE(codec.beginMessage(14, true)) << "a frame is open";
  EXPECT_EQ(codec.outputLength, 0u);

  std::string notAKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(codec.beginHandshake(notAKey, kIdentity));
  // The key text is wiped on failure as well.
  EXPECT_EQ(notAKey, std::string(notAKey.size(), '\0'));
  EXPECT_EQ(codec.encryption, nullptr);
}

TEST(DirectoryMessageCodec, InputMovesToTheHeapAndDoubles) {
  DirectoryHandlerTable none;
  DirectoryMessageCodec codec;
  std::string frame = Header(14, 3000) + std::string(2990, '\0');
  size_t at = 0;
  while (at < frame.size()) {
    const size_t piece = std::min<size_t>(codec.receiveSpace(), frame.size() - at);
    // Without free space the loop would never advance, so this stops the test instead of letting
    // it hang.
    ASSERT_GT(piece, 0u);
    Feed(codec, frame.substr(at, piece));
    at += piece;
    // The last piece is left unparsed, so the capacity can be read below before the refusal
    // releases the buffer. The 3000 bytes exceed 2048, hence 4096.
    if (at < frame.size()) {
      EXPECT_EQ(codec.parseMessage(none, nullptr), ParseNeedMore);
    }
    if (at == 1024) {
      EXPECT_EQ(codec.inputCapacity, 2048u);
    }
  }
  EXPECT_EQ(codec.inputCapacity, 4096u);
  EXPECT_EQ(codec.parseMessage(none, nullptr), ParseNoSession);
  EXPECT_EQ(codec.inputCapacity, 0u);
}

TEST(DirectoryProtocol, NamesAndBodyReaders) {
  EXPECT_EQ(DirectoryErrorCodeToString(35), "EC_ProxyAuthorizationRefused");
  EXPECT_EQ(DirectoryErrorCodeToString(61), "EC_MaxErrorCode");
  EXPECT_EQ(DirectoryErrorCodeToString(9), "Invalid enum (9)");
  // Unknown codes are printed as signed numbers.
  EXPECT_EQ(DirectoryErrorCodeToString(0xFFFFFFFFu), "Invalid enum (-1)");
  EXPECT_EQ(zq::proxy::ProxyAuthorizationTypeToString(6), "PAT_BuildInstallQelVorsk");
  EXPECT_EQ(zq::proxy::ProxyAuthorizationTypeToString(8), "Unknown PAT enum (8)");

  // Code 61 has a name of its own above, but reading it from a body turns it into 5.
  const std::string body = dirpeer::Result(61, "hi");
  const uint8_t* at = reinterpret_cast<const uint8_t*>(body.data());
  uint32_t left = uint32_t(body.size());
  DirectoryResult result;
  ASSERT_TRUE(readDirectoryResult(result, at, left));
  EXPECT_EQ(result.code(), 5u);
  EXPECT_EQ(result.message(), "hi");
  EXPECT_EQ(left, 0u);

  // A count past the end, and a field cut short, leave the result as it was.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    const uint8_t* from = reinterpret_cast<const uint8_t*>(body.data());
    uint32_t size = uint32_t(cut);
    DirectoryResult untouched(7, "x");
    EXPECT_FALSE(readDirectoryResult(untouched, from, size)) << cut;
    EXPECT_EQ(untouched.code(), 7u);
  }
  std::string out;
  // Starts after the 4-byte code and offers one byte less than the text field needs, so 0 is
  // returned.
  EXPECT_EQ(readString(reinterpret_cast<const uint8_t*>(body.data()) + 4, 5, out), 0u);
}
