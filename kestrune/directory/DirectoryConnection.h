/*
 * Holds what one link to the Directory keeps between calls: the addresses being tried, the socket,
 * the codec with its buffers and session, and the listeners to tell. The codec's parseMessage
 * looks up a frame's type in a handler table and calls the entry with the connection as context,
 * which is how the static handlers get back to the object. A handler's return value decides
 * whether the codec moves on to the next frame or resets itself.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "kestrune/directory/DirectoryClientListener.h"
#include "kestrune/directory/DirectoryMessageCodec.h"
#include "vksystem/IpAddress.h"

namespace zq::client {

enum DirectoryConnectionState : uint32_t {
  Disconnected = 0,
  Connecting = 1,
  Ready = 2,
  HandshakeSent = 5,
  ProxyAuthorizationPending = 8,
  EventPending = 9,
};

enum DirectoryConnectionEvent : uint32_t {
  ConnectRequested = 0,
  SocketWritable = 1,
  ProxyAuthorizationRequested = 3,
  EventRequested = 4,
  HandshakeAccepted = 10,
  ProxyAuthorizationReplyReceived = 14,
  ProxyAuthorizationAnswerReceived = 15,
  DirectoryEventReplyReceived = 16,
  DirectoryEventAnswerReceived = 17,
  ConnectionLost = 22,
};

// The state of one Directory connection: socket, codec, state machine, listeners.
// DirectoryClientNetwork owns it; one thread at a time.
class DirectoryConnection {
 public:
  struct ConnectionTarget {
    // The largest uint64_t, so hasMoreAddresses is false while no address is chosen. Adding one
    // wraps to 0, the first index.
    static constexpr uint64_t kNoAddress = ~uint64_t(0);
    // A marker, not a time: subtracting it from a clock value of zero or more overflows int64_t,
    // so test for it before computing an elapsed time.
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
    uint64_t addressIndex = kNoAddress;
    uint32_t connectTimeoutMs = 0xFFFFFFFFu;
    int socket = -1;
    int64_t connectStart = kNever;
    std::vector<vk::IpAddress> addresses;
    std::string connectedAddress;
    bool verbose = false;
    bool connecting = false;
  };

  DirectoryConnection(const std::string& clientName, uint32_t first, uint32_t second, const std::string& version);
  ~DirectoryConnection();
  DirectoryConnection(const DirectoryConnection&) = delete;
  DirectoryConnection& operator=(const DirectoryConnection&) = delete;

  bool startAttempt(const std::list<vk::IpAddress>* addresses, const std::string& host, uint32_t port,
                    uint32_t connectTimeoutMs, bool verbose);
  bool process(uint32_t timeoutMs);
  bool disconnect();
  bool sendProxyAuthorizationRequest(uint32_t type, const std::vector<std::string>& texts, uint64_t proxyId);
  bool sendDirectoryEvent(const std::string& event, bool flag, uint64_t proxyId);

  bool receive();
  void onDisconnected();
  void connectFailed(uint32_t code);
  void connectError() { connectFailed(EC_ConnectError); }
  void finishConnectAttempt();
  bool hasMoreAddresses() const { return target.addressIndex < target.addresses.size(); }
  // Unchecked index: valid only while hasMoreAddresses is true.
  const vk::IpAddress& currentAddress() const { return target.addresses[target.addressIndex]; }
  bool flushOutput();
  bool closeSocket();
  bool sendHandshake();

  // The state machine.
  bool transition(DirectoryConnectionEvent event, const DirectoryResult& result);
  void notifyConnectionResult(const DirectoryResult& result);
  void notifyDisconnected();
  void fireConnectionResult(const DirectoryResult& result);
  void fireDisconnected();
  void fireProxyAuthorizationResult(const DirectoryResult& result);
  void fireEventResult(const DirectoryResult& result);

  // These are static because the table stores plain function pointers. The body points into the
  // codec's input buffer, after the type word and before the digest, so it must not be read once
  // the codec has been reset. Returning false makes parseMessage reset the codec, which drops the
  // session and any unsent output.
  static bool onHandshakeAnswer(DirectoryConnection* self, const uint8_t* body, uint32_t length);
  static bool onProxyAuthorizationAnswer(DirectoryConnection* self, const uint8_t* body, uint32_t length);
  static bool onProxyAuthorizationReply(DirectoryConnection* self, const uint8_t* body, uint32_t length);
  static bool onDirectoryEventAnswer(DirectoryConnection* self, const uint8_t* body, uint32_t length);
  static bool onDirectoryEventReply(DirectoryConnection* self, const uint8_t* body, uint32_t length);
  static bool onNotice(DirectoryConnection* self, const uint8_t* body, uint32_t length);
  static bool refuseMessage(DirectoryConnection* self, const uint8_t* body, uint32_t length);

  ConnectionTarget target;
  DirectoryConnectionState state;
  DirectoryMessageCodec codec;
  std::vector<DirectoryClientListener*> listeners;
  // Keyed by the 32-bit type word of a frame. A missing or null entry ends the session with
  // ParseNoHandler.
  DirectoryHandlerTable handlers;
  std::string clientIdentity;
  bool notifying;

 private:
  // The extra event parameter keeps this from fitting DirectoryMessageHandler, so it cannot be a
  // table entry itself.
  static bool onResultMessage(DirectoryConnection* self, const uint8_t* body, uint32_t length,
                              DirectoryConnectionEvent event);
  template <class Call>
  void broadcast(Call call);
  // Waits for the socket; 1 ready, 0 nothing within the wait, -1 failure.
  int waitForSocket(bool writable, uint32_t timeoutMs);
  void resetTarget();
};

}  // namespace zq::client
