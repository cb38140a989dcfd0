/*
 * Plays the server end of a framed, AES-encrypted TCP protocol from a list of Step objects, so
 * that a test can drive a real client over loopback. The constructor listens and starts a thread
 * in which run() accepts one connection and walks the script. The handshake step must come before
 * encrypted steps, as it yields the key and IV that readFrame() and send() work with. A failed
 * step adds its reason to errors and ends the script, and finish() turns that list into the
 * verdict. Separate helpers at the end provide a port that never answers and one that refuses.
 */
#include "DirectoryTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace dirpeer {

namespace {

// Bounds each single wait, not the whole script: a client that keeps sending can hold
// ReadUntilClose for longer.
constexpr int kWaitMs = 30000;
const char kMagic[] = "ZKTM";

struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::string publicBase64;
  KeyPair() {
    key = EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    // Base64 makes 4 characters of each started group of 3 bytes, and EVP_EncodeBlock adds a NUL:
    // 294 DER bytes need 4 * 98 + 1 = 393 bytes, of which resize() keeps 392.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), der, length);
    text.resize(written);
    OPENSSL_free(der);
    publicBase64 = text;
  }
};

KeyPair& Keys() {
  static KeyPair keys;
  return keys;
}

// Reads count bytes, at most 4, most significant first; the caller must have checked that they are
// there. Without the uint8_t cast, bytes from 0x80 up could be sign-extended. The bytes 80 0E give
// 0x800E.
uint32_t Big(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | uint8_t(bytes[at + i]);
  return value;
}

void AppendBig(std::string& out, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xFF);
}

std::string Sha1(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

bool RsaDecrypt(const std::string& in, std::string& out) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(Keys().key, nullptr);
  bool ok = context && EVP_PKEY_decrypt_init(context) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
  size_t size = 512;
  out.assign(size, '\0');
  ok = ok && EVP_PKEY_decrypt(context, reinterpret_cast<unsigned char*>(&out[0]), &size,
                              reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1;
  out.resize(ok ? size : 0);
  EVP_PKEY_CTX_free(context);
  return ok;
}

// Transforms data in place from the given offset on. The context keeps its CBC chain between
// calls, so frames must pass through it once each and in wire order. A length that is not a
// multiple of 16 leaves a remainder inside the context, so produced falls short and the call
// fails.
bool Crypt(void* context, bool encrypt, std::string& data, size_t from) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(context);
  std::string out(data.size() - from, '\0');
  int produced = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data() + from);
  auto* target = reinterpret_cast<unsigned char*>(&out[0]);
  const int status = encrypt ? EVP_EncryptUpdate(ctx, target, &produced, in, int(out.size()))
                             : EVP_DecryptUpdate(ctx, target, &produced, in, int(out.size()));
  if (status != 1 || produced != int(out.size())) return false;
  data.replace(from, out.size(), out);
  return true;
}

void* NewContext(bool encrypt, const std::string& key, const std::string& iv) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (encrypt) EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, k, v);
  else EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, k, v);
  // Frames carry their own pad bytes. With OpenSSL's padding on, the decryptor would hold back the
  // last block and Crypt() would see too few bytes.
  EVP_CIPHER_CTX_set_padding(context, 0);
  return context;
}

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reports.
// On failure it returns -1 and leaves port unchanged.
int LoopbackListener(int backlog, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool WaitReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, kWaitMs) == 1;
}

}  // namespace

const std::string& PublicKeyBase64() { return Keys().publicBase64; }

std::string Result(uint32_t code, const std::string& message) {
  std::string body;
  AppendBig(body, code, 4);
  AppendBig(body, message.size(), 4);
  return body + message;
}

Step Answer(uint32_t type, uint32_t code, const std::string& message) {
  Step step;
  step.kind = Step::Send;
  step.type = type;
  step.body = Result(code, message);
  return step;
}

Step Do(Step::Kind kind) {
  Step step;
  step.kind = kind;
  return step;
}

// The socket listens before the constructor returns, so a client may connect at once, even before
// the thread reaches accept. Keys() comes first so that RSA key generation is over before the
// thread's timed waits begin.
DirectoryTestPeer::DirectoryTestPeer(std::vector<Step> script) : mScript(std::move(script)) {
  Keys();
  mListener = LoopbackListener(4, mPort);
  if (mListener < 0) {
    errors.push_back("cannot listen");
    // No thread was started, and joining one that does not exist would throw.
    mJoined = true;
    return;
  }
  mThread = std::thread([this] { run(); });
}

// Joins first, because the script's thread uses the sockets and cipher contexts released below.
// Without a successful handshake the contexts are still null, which EVP_CIPHER_CTX_free accepts.
DirectoryTestPeer::~DirectoryTestPeer() {
  finish();
  if (mListener >= 0) ::close(mListener);
  if (mSocket >= 0) ::close(mSocket);
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(mEncrypt));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(mDecrypt));
}

bool DirectoryTestPeer::finish() {
  if (!mJoined) {
    mThread.join();
    mJoined = true;
  }
  return errors.empty();
}

// May be called before the script reaches its Gate. The flag stays set, so one call opens every
// Gate of the script.
void DirectoryTestPeer::open() {
  std::lock_guard<std::mutex> lock(mGateMutex);
  mGateOpen = true;
  mGateOpened.notify_all();
}

void DirectoryTestPeer::run() {
  if (!WaitReady(mListener, POLLIN)) {
    errors.push_back("no connection");
    return;
  }
  mSocket = ::accept(mListener, nullptr, nullptr);
  if (mSocket < 0) {
    errors.push_back("accept failed");
    return;
  }
  // Without TCP_NODELAY the kernel could hold back and merge small writes, undoing the pieces
  // asked for with Step::chunk.
  const int one = 1;
  ::setsockopt(mSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const Step& step : mScript) {
    bool ok = true;
    switch (step.kind) {
      case Step::ReadHandshake: ok = readHandshake(); break;
      case Step::ReadFrame: ok = readFrame(); break;
      case Step::Send: ok = send(step); break;
      case Step::SendRaw: {
        mHeld += step.raw;
        if (!step.holdForNext) {
          ok = writeAll(mHeld, step.chunk);
          mHeld.clear();
        }
        break;
      }
      case Step::Close:
        ::close(mSocket);
        mSocket = -1;
        break;
      case Step::Reset: {
        const linger abort{1, 0};
        ::setsockopt(mSocket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(mSocket);
        mSocket = -1;
        break;
      }
      case Step::Gate: {
        std::unique_lock<std::mutex> lock(mGateMutex);
        ok = mGateOpened.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return mGateOpen; });
        if (!ok) errors.push_back("the gate was never opened");
        break;
      }
      case Step::ReadUntilClose: {
        if (mSocket < 0) break;  // the script closed it already
        char scratch[4096];
        for (;;) {
          if (!WaitReady(mSocket, POLLIN)) {
            errors.push_back("the client did not close");
            return;
          }
          const ssize_t count = ::recv(mSocket, scratch, sizeof scratch, 0);
          // An orderly end (0) and an error such as a reset (-1) both count as closed. This break
          // leaves only the inner loop.
          if (count <= 0) break;
        }
        clientClosed = true;
        break;
      }
    }
    if (!ok) return;
  }
}

// Gathers exactly count bytes however TCP split them, and leaves later bytes in the socket for the
// next read. On timeout, end of stream or error it returns false without touching errors; the
// caller names the failure.
bool DirectoryTestPeer::readExactly(std::string& out, size_t count) {
  out.clear();
  while (out.size() < count) {
    if (!WaitReady(mSocket, POLLIN)) return false;
    char scratch[4096];
    const size_t want = std::min(sizeof scratch, count - out.size());
    const ssize_t got = ::recv(mSocket, scratch, want, 0);
    if (got <= 0) return false;
    out.append(scratch, size_t(got));
  }
  return true;
}

// Layout: magic, version word, 4-byte total, 2-byte length and key blocks, 2-byte length and IV
// block, 4-byte length and identity, 20-byte SHA-1. The fixed parts take 38 bytes, so a
// 10-character identity gives 38 + 512 + 256 + 10 = 816. The session is set up only after all
// checks have passed.
bool DirectoryTestPeer::readHandshake() {
  std::string head;
  if (!readExactly(head, 10)) {
    errors.push_back("handshake: connection ended");
    return false;
  }
  if (head.compare(0, 4, kMagic) != 0 || Big(head, 4, 2) != 0x800E) {
    errors.push_back("handshake: bad magic or version word");
    return false;
  }
  const uint32_t total = Big(head, 6, 4);
  std::string rest;
  // The lower bound is tested first, since a total under 10 would wrap the subtraction to a huge
  // count.
  if (total < 10 + 38 || !readExactly(rest, total - 10)) {
    errors.push_back("handshake: short");
    return false;
  }
  const std::string frame = head + rest;
  const uint32_t keyBlock = Big(frame, 10, 2);
  if (keyBlock != 512 || frame.size() < 14 + keyBlock) {
    errors.push_back("handshake: key block length " + std::to_string(keyBlock));
    return false;
  }
  const uint32_t ivBlock = Big(frame, 12 + keyBlock, 2);
  if (ivBlock != 256 || frame.size() < 18 + keyBlock + ivBlock) {
    errors.push_back("handshake: IV block length");
    return false;
  }
  const uint32_t identityLength = Big(frame, 14 + keyBlock + ivBlock, 4);
  if (38 + keyBlock + ivBlock + identityLength != total) {
    errors.push_back("handshake: total length does not match its parts");
    return false;
  }
  if (Sha1(frame.substr(0, total - 20)) != frame.substr(total - 20)) {
    errors.push_back("handshake: digest");
    return false;
  }
  std::string first, second, iv;
  if (!RsaDecrypt(frame.substr(12, 256), first) || !RsaDecrypt(frame.substr(12 + 256, 256), second) ||
      !RsaDecrypt(frame.substr(14 + keyBlock, ivBlock), iv) || first.size() != 128 || second.size() != 128 ||
      iv.size() != 16) {
    errors.push_back("handshake: RSA blocks");
    return false;
  }
  identity = frame.substr(18 + keyBlock + ivBlock, identityLength);
  // The two key blocks carry 256 bytes, of which the first 16 become the AES-128 key. Both
  // directions start from the same key and IV but need a context each, as their chains advance
  // separately.
  mKey = first.substr(0, 16);
  mIv = iv;
  mEncrypt = NewContext(true, mKey, mIv);
  mDecrypt = NewContext(false, mKey, mIv);
  handshakeChecked = true;
  return true;
}

// Layout: 11 clear bytes (magic, version word, total, pad count), then encrypted request id, reply
// id, type, body, SHA-1 and pad. That is 39 bytes plus body and pad; an empty body takes 4 pad
// bytes, hence the least total of 43.
bool DirectoryTestPeer::readFrame() {
  std::string head;
  if (!readExactly(head, 11)) {
    errors.push_back("frame: connection ended");
    return false;
  }
  const uint32_t total = Big(head, 6, 4);
  std::string rest;
  if (head.compare(0, 4, kMagic) != 0 || Big(head, 4, 2) != 0x000E || total < 43 ||
      !readExactly(rest, total - 11)) {
    errors.push_back("frame: bad header");
    return false;
  }
  std::string frame = head + rest;
  if ((total - 11) % 16 != 0 || !mDecrypt || !Crypt(mDecrypt, false, frame, 11)) {
    errors.push_back("frame: cannot decrypt");
    return false;
  }
  const uint32_t pad = uint8_t(frame[10]);
  const uint32_t bodyLength = total - 39 - pad;
  // This check and the next two do not return at once, so a frame that fails them is still
  // recorded; the final return then stops the script.
  if (pad != (16 - (28 + bodyLength) % 16) % 16) errors.push_back("frame: pad count");
  if (Big(frame, 11, 2) != 0 || Big(frame, 13, 2) != 0) errors.push_back("frame: request ids not 0");
  if (Sha1(frame.substr(0, 19 + bodyLength)) != frame.substr(19 + bodyLength, 20)) errors.push_back("frame: digest");
  Frame got;
  got.type = Big(frame, 15, 4);
  got.body = frame.substr(19, bodyLength);
  received.push_back(got);
  return errors.empty();
}

bool DirectoryTestPeer::send(const Step& step) {
  std::string frame(kMagic, 4);
  AppendBig(frame, step.versionWord, 2);
  // Fills the encrypted part up to whole blocks. An 8-byte body gives 28 + 8 = 36, so 12 pad
  // bytes, a total of 39 + 8 + 12 = 59 and 48 encrypted bytes.
  const uint32_t pad = (16 - (28 + step.body.size()) % 16) % 16;
  AppendBig(frame, 39 + step.body.size() + pad, 4);
  frame += char(pad);
  AppendBig(frame, step.requestId, 2);
  AppendBig(frame, step.replyTo, 2);
  AppendBig(frame, step.type, 4);
  frame += step.body;
  // The digest covers the clear header as well, but not the pad appended after it.
  frame += Sha1(frame);
  frame.append(pad, '\x5A');
  // The digest is not computed again afterwards, so a changed body no longer matches it.
  if (step.tamperPlain) step.tamperPlain(frame);
  if (step.wrongKey) {
    std::string other = mKey;
    for (char& c : other) c = char(c ^ 0x55);
    void* context = NewContext(true, other, mIv);
    Crypt(context, true, frame, 11);
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context));
  } else if (!mEncrypt || (frame.size() - 11) % 16 != 0 || !Crypt(mEncrypt, true, frame, 11)) {
    errors.push_back("send: no session or unaligned frame");
    return false;
  }
  if (step.tamperWire) step.tamperWire(frame);
  // Held frames collect here and leave in one go, cut by the chunk size of the step that finally
  // sends. A frame held by the script's last step is never written.
  mHeld += frame;
  if (step.holdForNext) return true;
  const bool ok = writeAll(mHeld, step.chunk);
  mHeld.clear();
  return ok;
}

bool DirectoryTestPeer::writeAll(const std::string& bytes, size_t chunk) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t piece = chunk ? std::min(chunk, bytes.size() - at) : bytes.size() - at;
    if (!WaitReady(mSocket, POLLOUT)) {
      errors.push_back("write: blocked");
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test process.
    const ssize_t sent = ::send(mSocket, bytes.data() + at, piece, MSG_NOSIGNAL);
    if (sent <= 0) {
      errors.push_back("write failed");
      return false;
    }
    at += size_t(sent);
  }
  return true;
}

BlackHoleListener::BlackHoleListener() {
  mListener = LoopbackListener(0, mPort);
  // Fill the accept queue; later connection requests are dropped unanswered.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a blocking connect would hang here once the queue is full. The sockets
    // stay open in mFillers to keep their places, as nothing calls accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(mPort);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    mFillers.push_back(fd);
  }
}

BlackHoleListener::~BlackHoleListener() {
  for (int fd : mFillers) ::close(fd);
  if (mListener >= 0) ::close(mListener);
}

// Takes a free port from the kernel and releases it at once, so that a connect to it is refused
// instead of staying pending.
uint16_t ClosedPort() {
  uint16_t port = 0;
  const int fd = LoopbackListener(1, port);
  ::close(fd);
  return port;
}

}  // namespace dirpeer
