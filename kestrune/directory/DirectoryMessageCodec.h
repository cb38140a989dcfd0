#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <string>

// Frames of the Directory protocol: composes them in an output buffer (encrypted
// with the session's AES-128-CBC stream) and takes received ones apart, handing
// each body to the handler of its message type. One codec per connection, used by
// the thread that drives that connection; it never touches the socket.
namespace zq::client {

enum DirectoryParseStatus : uint32_t {
  ParseHandled = 0,
  ParseNeedMore = 1,
  ParseBadMagic = 2,
  ParseBadVersion = 3,
  ParseBadDigest = 4,
  ParseBadLength = 5,
  ParseBadReplyId = 6,
  ParseDigestFailed = 7,
  ParseNoSession = 8,
  ParseNoHandler = 9,
  ParseHandlerRefused = 10,
  ParseUnexpectedHandshake = 11,
  ParseCodecReset = 13,
};

class DirectoryConnection;
// Takes the connection, a frame's body and its length; false refuses the frame.
using DirectoryMessageHandler = bool (*)(DirectoryConnection* connection, const uint8_t* body, uint32_t length);
using DirectoryHandlerTable = std::map<uint32_t, DirectoryMessageHandler>;

// The Directory's RSA public key as PEM (SubjectPublicKeyInfo), rebuilt at every
// call from the deployment's setting "directory_public_key" in libKestrune's
// secrets file: the base64 text of the key's DER form on one line. False, and pem
// empty, when the setting is missing or not base64. The caller wipes pem.
bool BuildDirectoryPublicKey(std::string& pem);

struct DirectoryMessageCodec {
  static constexpr uint32_t kInlineSize = 1024;
  static constexpr uint16_t kProtocolVersion = 14;
  // A peer announcing more than this is refused rather than buffered.
  static constexpr uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

  DirectoryMessageCodec() { init(); }
  ~DirectoryMessageCodec();
  DirectoryMessageCodec(const DirectoryMessageCodec&) = delete;
  DirectoryMessageCodec& operator=(const DirectoryMessageCodec&) = delete;

  void init();
  void reset();

  // Opens the handshake frame and creates the session. publicKeyPem is overwritten
  // with NUL characters (its length kept) once read.
  bool beginHandshake(std::string& publicKeyPem, const std::string& clientIdentity);
  bool beginMessage(uint16_t version, bool withoutRequestIds);
  bool writeUInt8(uint8_t value);
  bool writeUInt32(uint32_t value);
  bool writeUInt64(uint64_t value);
  bool writeString(const std::string& value);
  bool endMessage(bool plain);

  void outputSent();
  bool commitReceived(uint32_t count);
  DirectoryParseStatus parseMessage(const DirectoryHandlerTable& handlers, DirectoryConnection* context);

  // Where the connection receives to, and how much fits there.
  uint8_t* receiveTail() { return input + inputLength; }
  uint32_t receiveSpace() const { return (inputCapacity ? inputCapacity : kInlineSize) - inputLength; }

  uint8_t inputArray[kInlineSize];
  uint8_t outputArray[kInlineSize];
  uint8_t* input;
  uint8_t* output;
  EVP_CIPHER_CTX* encryption;
  EVP_CIPHER_CTX* decryption;
  uint32_t inputCapacity;
  uint32_t outputCapacity;
  uint32_t inputLength;
  uint32_t outputSentCount;
  uint32_t outputLength;
  uint32_t openMessageStart;
  uint16_t lastReceivedRequestId;
  uint16_t ownRequestId;

 private:
  bool reserveOutput(uint32_t count);
  void put(const void* data, uint32_t count);
  void releaseBuffers();
  void releaseSession();
  bool isOpen() const { return openMessageStart != 0xFFFFFFFFu; }
  DirectoryParseStatus fail(DirectoryParseStatus status);
};

}  // namespace zq::client
