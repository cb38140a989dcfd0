#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/directory/DirectoryClientListener.h"
#include "vksystem/IpAddress.h"

namespace zq::client {

class DirectoryConnection;

// The client end of one TCP connection to the Directory, driven by its owner's
// calls of process() on one thread; it starts no thread and never waits longer
// than a call allows. Every operation reports failure through its result.
class DirectoryClientNetwork {
 public:
  // The handshake identity is "<clientName> LINUX <version> <first>.<second>".
  DirectoryClientNetwork(const std::string& clientName, uint32_t first, uint32_t second, const std::string& version);
  // Closes the socket without sending anything and without calling a listener.
  virtual ~DirectoryClientNetwork();
  DirectoryClientNetwork(const DirectoryClientNetwork&) = delete;
  DirectoryClientNetwork& operator=(const DirectoryClientNetwork&) = delete;

  // Listeners are not owned; each is held once. False when already present (add)
  // or absent (remove).
  bool addListener(DirectoryClientListener* listener);
  bool removeListener(DirectoryClientListener* listener);

  // Resolves the host (synchronously) and starts a non-blocking connect attempt
  // over its addresses, connectTimeoutMs each (0: no limit). False only when the
  // connection is not idle or is notifying its listeners.
  bool connectToHost(const std::string& host, uint32_t port, uint32_t connectTimeoutMs, bool verbose);
  // The same over addresses already resolved, in their order.
  bool connectToAddresses(const std::list<vk::IpAddress>& addresses, uint32_t connectTimeoutMs, bool verbose);
  // One step: at most 25 ms while connecting, at most timeoutMs once connected.
  // False when there is no socket or the step closed the connection.
  bool process(uint32_t timeoutMs);
  bool disconnect();

  bool isActive() const;
  bool isConnected() const;
  bool isAwaitingAnswer() const;
  std::string connectedAddress() const;

  // Compose one message into the output (the next process() sends it). Accepted
  // only while ready; a refusal or a codec failure closes the connection: false.
  bool sendProxyAuthorizationRequest(uint32_t type, const std::vector<std::string>& texts, uint64_t proxyId);
  bool requestBackendOpAuthorization(uint64_t proxyId, const std::string& text);
  bool requestReplicationAuthorization(const std::string& first, const std::string& second, uint64_t proxyId);
  bool requestProjectMigrationAuthorization(const std::string& text, uint64_t proxyId);
  bool requestBuildMigrationAuthorization(const std::string& text, uint64_t proxyId);
  bool requestDevToolAuthorization(const std::string& text);
  bool requestClientInstallAuthorization(const std::string& first, const std::string& second,
                                         const std::string& third, const std::string& fourth, uint64_t proxyId);
  bool requestProjectCreationAuthorization(const std::string& text, uint64_t proxyId);
  bool sendDirectoryEvent(const std::string& event, bool flag, uint64_t proxyId);

  // For tests of the state machine's guards.
  DirectoryConnection& connection() { return *mConnection; }

 private:
  std::unique_ptr<DirectoryConnection> mConnection;
};

}  // namespace zq::client
