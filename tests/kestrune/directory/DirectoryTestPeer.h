#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The Directory's side of the protocol, written from the protocol's description
// alone (it shares no code with the client): one loopback listener per test, one
// accepted connection that runs a script, and a record of what arrived and which
// checks failed. The script runs on a thread of its own; read the record only
// after finish().
namespace dirpeer {

// The peer's RSA-2048 key pair, made once per process; the public key as the base64
// text of its DER form, the client's "directory_public_key" setting.
const std::string& PublicKeyBase64();

// A received or sent frame.
struct Frame {
  uint32_t type = 0;
  std::string body;
};

struct Step {
  enum Kind {
    ReadHandshake,   // read and check the client's handshake; set up the session
    ReadFrame,       // read, decrypt and check one client frame
    Send,            // compose, encrypt and send one frame
    SendRaw,         // send `raw` as it is
    Close,           // close the connection
    Reset,           // close with a reset (linger 0)
    ReadUntilClose,  // wait until the client closes
    Gate,            // wait until the test calls open()
  };
  Kind kind = Send;
  uint32_t type = 0;
  std::string body;
  uint16_t versionWord = 14;
  uint16_t requestId = 0;
  uint16_t replyTo = 0;
  bool wrongKey = false;                              // encrypt with another key (stream stays in step)
  std::function<void(std::string&)> tamperPlain;      // the plain frame, digest included, before encryption
  std::function<void(std::string&)> tamperWire;       // the wire bytes
  size_t chunk = 0;                                   // write in pieces of this size (0: one write)
  bool holdForNext = false;                           // send together with the next Send or SendRaw
  std::string raw;
};

// Helpers for scripts.
std::string Result(uint32_t code, const std::string& message = std::string());
Step Answer(uint32_t type, uint32_t code, const std::string& message = std::string());
Step Do(Step::Kind kind);

class DirectoryTestPeer {
 public:
  explicit DirectoryTestPeer(std::vector<Step> script);
  ~DirectoryTestPeer();
  DirectoryTestPeer(const DirectoryTestPeer&) = delete;
  DirectoryTestPeer& operator=(const DirectoryTestPeer&) = delete;

  uint16_t port() const { return mPort; }
  std::string address() const { return "127.0.0.1:" + std::to_string(mPort); }
  // Joins the script's thread (each of its waits is bounded). True when every
  // step ran and every check passed.
  bool finish();
  // Lets the script go on past its Gate step.
  void open();

  bool handshakeChecked = false;
  std::string identity;
  std::vector<Frame> received;
  std::vector<std::string> errors;
  bool clientClosed = false;

 private:
  void run();
  bool readExactly(std::string& out, size_t count);
  bool readHandshake();
  bool readFrame();
  bool send(const Step& step);
  bool writeAll(const std::string& bytes, size_t chunk);

  std::vector<Step> mScript;
  int mListener = -1;
  int mSocket = -1;
  uint16_t mPort = 0;
  std::string mKey;
  std::string mIv;
  void* mEncrypt = nullptr;
  void* mDecrypt = nullptr;
  std::string mHeld;
  std::mutex mGateMutex;
  std::condition_variable mGateOpened;
  bool mGateOpen = false;
  std::thread mThread;
  bool mJoined = false;
};

// A listener whose accept queue is full: connects to it stay pending for ever.
class BlackHoleListener {
 public:
  BlackHoleListener();
  ~BlackHoleListener();
  uint16_t port() const { return mPort; }

 private:
  int mListener = -1;
  std::vector<int> mFillers;
  uint16_t mPort = 0;
};

// A loopback port on which nothing listens.
uint16_t ClosedPort();

}  // namespace dirpeer
