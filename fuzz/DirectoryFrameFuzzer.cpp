// What a Directory peer sends, fed to the connection's codec and handlers as the
// connection's receive does, in pieces. Input byte 0: bit 0 set, the client has
// sent its handshake (a session, one for every input) and waits for the answer;
// clear, it has not.
// Bits 1 to 3 pick the piece size. The rest is the peer's stream, in records:
//   even tag: a count byte, then that many bytes sent as they stand;
//   odd tag: a frame sealed here as a peer seals it: type (4 bytes), body length
//     (2 bytes, cut to what is left), body; tag bit 3: a version word (2 bytes)
//     follows first (else 14), bit 4: request and reply ids (2 bytes each) follow
//     (else 0); bit 1 spoils the digest, bit 2 the pad count.
//
// Checked: the stream fed whole and fed in pieces gives the same outcomes (status
// of each frame, listener calls, state); a handled frame takes exactly its bytes
// out of the input and leaves none of them behind it; a refused frame leaves the
// codec as new (no input, no bytes of it in the buffer, no session, no output);
// without a session nothing is handled and no listener hears anything; a frame
// sealed right after the handshake, behind only such frames, is handled, or
// refused by its handler or for want of one.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/directory/DirectoryConnection.h"
#include "kestrune/directory/DirectoryMessageCodec.h"
#include "vksystem/vkLog.h"

using namespace zq::client;

namespace {

class QuietLog : public vk::vkLog {
 public:
  void Write(const std::string&, vk::vkLogType, const std::string&) override {}
};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_directory_frames: %s\n", what);
    std::abort();
  }
}

// The session of a handshake made once, whose contexts every input starts from.
DirectoryMessageCodec* gSession = nullptr;

class Recorder : public DirectoryClientListener {
 public:
  void onConnectionResult(const DirectoryResult& result) override { record('c', result); }
  void onProxyAuthorizationResult(const DirectoryResult& result) override { record('p', result); }
  void onEventResult(const DirectoryResult& result) override { record('e', result); }
  void onDisconnected() override { events += "d;"; }
  std::string events;

 private:
  void record(char kind, const DirectoryResult& result) {
    events += kind + std::to_string(result.code()) + ":" + result.message() + ";";
  }
};

// A frame the peer sends: where it starts in the stream and whether it was sealed
// as the protocol asks.
struct Sealed {
  size_t start;
  size_t end;
  uint32_t type;
  bool right;
};

uint32_t Big(const uint8_t* at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | at[i];
  return value;
}

void AppendBig(std::string& out, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xFF);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool has(size_t count) const { return mSize - mAt >= count; }
  uint32_t take(int count) {
    const uint32_t value = Big(mData + mAt, count);
    mAt += size_t(count);
    return value;
  }
  std::string bytes(size_t count) {
    count = std::min(count, mSize - mAt);
    const std::string out(reinterpret_cast<const char*>(mData + mAt), count);
    mAt += count;
    return out;
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mAt = 0;
};

// The peer's wire bytes; `peer` null: no session, frames go out unencrypted.
std::string Stream(Input input, EVP_CIPHER_CTX* peer, std::vector<Sealed>& sealed) {
  std::string wire;
  while (input.has(1)) {
    const uint32_t tag = input.take(1);
    if (tag % 2 == 0) {
      if (!input.has(1)) break;
      wire += input.bytes(input.take(1));
      continue;
    }
    uint16_t versionWord = 14;
    uint16_t requestId = 0;
    uint16_t replyTo = 0;
    if ((tag & 8) && input.has(2)) versionWord = uint16_t(input.take(2));
    if ((tag & 16) && input.has(4)) {
      requestId = uint16_t(input.take(2));
      replyTo = uint16_t(input.take(2));
    }
    if (!input.has(6)) break;
    const uint32_t type = input.take(4);
    const std::string body = input.bytes(input.take(2));
    // Magic, version word, total, pad count, ids, type, body, digest, pad.
    const uint32_t covered = uint32_t(8 + body.size() + 20);
    const uint32_t pad = (16 - covered % 16) % 16;
    std::string frame = "ZKTM";
    AppendBig(frame, versionWord, 2);
    AppendBig(frame, 11 + covered + pad, 4);
    frame += char((tag & 4) ? pad + 16 : pad);
    AppendBig(frame, requestId, 2);
    AppendBig(frame, replyTo, 2);
    AppendBig(frame, type, 4);
    frame += body;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    Check(EVP_Digest(frame.data(), frame.size(), digest, &size, EVP_sha1(), nullptr) == 1, "digest failed");
    if (tag & 2) digest[0] ^= 1;
    frame.append(reinterpret_cast<const char*>(digest), size);
    frame.append(pad, '\0');
    if (peer) {
      std::vector<unsigned char> out(frame.size() - 11);
      int produced = 0;
      Check(EVP_EncryptUpdate(peer, out.data(), &produced, reinterpret_cast<const unsigned char*>(frame.data()) + 11,
                              int(out.size())) == 1 &&
                produced == int(out.size()),
            "peer encryption failed");
      frame.replace(11, out.size(), reinterpret_cast<const char*>(out.data()), out.size());
    }
    sealed.push_back({wire.size(), wire.size() + frame.size(), type,
                      !(tag & 6) && versionWord == 14 && replyTo == 0});
    wire += frame;
  }
  return wire;
}

struct Outcome {
  std::vector<DirectoryParseStatus> statuses;  // every status but "need more"
  std::string events;
  uint32_t state = 0;
  uint32_t leftInInput = 0;
  bool operator==(const Outcome& other) const {
    return statuses == other.statuses && events == other.events && state == other.state &&
           leftInInput == other.leftInInput;
  }
};

bool IsNew(const DirectoryMessageCodec& codec) {
  for (uint8_t byte : codec.inputArray)
    if (byte) return false;
  return codec.inputLength == 0 && codec.inputCapacity == 0 && codec.input == codec.inputArray &&
         !codec.encryption && !codec.decryption && codec.outputLength == 0 && codec.outputCapacity == 0;
}

Outcome Feed(DirectoryConnection& connection, Recorder& recorder, const std::string& wire, size_t piece) {
  DirectoryMessageCodec& codec = connection.codec;
  Outcome outcome;
  for (size_t at = 0; at < wire.size();) {
    const size_t count = std::min({piece, size_t(codec.receiveSpace()), wire.size() - at});
    Check(count > 0, "no room to receive");
    std::memcpy(codec.receiveTail(), wire.data() + at, count);
    at += count;
    Check(codec.commitReceived(uint32_t(count)), "the input did not grow");
    DirectoryParseStatus status;
    do {
      const uint32_t before = codec.inputLength;
      const uint32_t total = before >= 10 ? Big(codec.input + 6, 4) : 0;
      status = codec.parseMessage(connection.handlers, &connection);
      if (status == ParseNeedMore) {
        Check(codec.inputLength == before, "\"need more\" changed the input");
        break;
      }
      outcome.statuses.push_back(status);
      if (status == ParseHandled) {
        Check(codec.inputLength == before - total, "a handled frame took other bytes than its own");
        for (uint32_t i = codec.inputLength; i < before; ++i)
          Check(codec.input[i] == 0, "a handled frame left bytes behind the input");
      } else {
        Check(IsNew(codec), "a refused frame left state behind");
      }
    } while (status == ParseHandled);
    if (status != ParseNeedMore && status != ParseHandled) break;
  }
  outcome.events = recorder.events;
  outcome.state = connection.state;
  outcome.leftInInput = codec.inputLength;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static QuietLog log;
  vk::vkLog::msInstance = &log;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  Check(key && bio && PEM_write_bio_PUBKEY(bio, key) == 1, "no key");
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  std::string pem(text, size_t(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  gSession = new DirectoryMessageCodec;
  Check(gSession->beginHandshake(pem, "fuzz LINUX 2.2.6.8818 1.2") && gSession->endMessage(true),
        "the handshake was not composed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t kPieces[] = {1, 2, 3, 5, 8, 64, 1024, 4096};
  const bool session = data[0] & 1;
  const size_t piece = kPieces[(data[0] >> 1) & 7];

  DirectoryConnection whole("fuzz", 1, 2, "2.2.6.8818");
  DirectoryConnection pieces("fuzz", 1, 2, "2.2.6.8818");
  Recorder wholeRecorder;
  Recorder piecesRecorder;
  whole.listeners.push_back(&wholeRecorder);
  pieces.listeners.push_back(&piecesRecorder);

  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> peer;
  if (session) {
    // Both take the session the handshake made at start-up, from its beginning, so
    // that they decipher alike and an input gives the same bytes at every run; the
    // peer enciphers with the one key and IV of both directions.
    for (DirectoryConnection* connection : {&whole, &pieces}) {
      DirectoryMessageCodec& codec = connection->codec;
      codec.encryption = EVP_CIPHER_CTX_new();
      codec.decryption = EVP_CIPHER_CTX_new();
      Check(codec.encryption && codec.decryption &&
                EVP_CIPHER_CTX_copy(codec.encryption, gSession->encryption) == 1 &&
                EVP_CIPHER_CTX_copy(codec.decryption, gSession->decryption) == 1,
            "the session was not copied");
      connection->state = HandshakeSent;
    }
    peer.reset(EVP_CIPHER_CTX_new());
    Check(peer && EVP_CIPHER_CTX_copy(peer.get(), gSession->encryption) == 1, "no peer context");
  } else {
    whole.state = pieces.state = Connecting;
  }

  std::vector<Sealed> sealed;
  const std::string wire = Stream(Input(data + 1, size - 1), peer.get(), sealed);
  const Outcome fedWhole = Feed(whole, wholeRecorder, wire, wire.size());
  const Outcome fedInPieces = Feed(pieces, piecesRecorder, wire, piece);
  Check(fedWhole == fedInPieces, "the stream fed in pieces gives another outcome");

  if (!session) {
    for (DirectoryParseStatus status : fedWhole.statuses) Check(status != ParseHandled, "handled without a session");
    Check(fedWhole.events.empty(), "a listener heard a frame without a session");
    return 0;
  }
  // Fed whole, the n-th status is the n-th frame's, as long as frames are handled.
  for (size_t i = 0; i < sealed.size() && i < fedWhole.statuses.size(); ++i) {
    if (!sealed[i].right || sealed[i].start != (i ? sealed[i - 1].end : 0)) break;
    const DirectoryParseStatus status = fedWhole.statuses[i];
    const bool handled = whole.handlers.count(sealed[i].type) != 0;
    if (!handled) Check(status == ParseNoHandler, "a frame without a handler was not refused for it");
    else Check(status == ParseHandled || status == ParseHandlerRefused, "a frame sealed right was refused");
    if (status != ParseHandled) break;
  }
  return 0;
}
