/*
 * Drives one non-blocking TCP connection to the Directory, one process() call at a time, with the
 * public DirectoryClientNetwork forwarding to DirectoryConnection. A connect call only resolves
 * addresses and marks the attempt; later steps try the addresses in turn, wait for the socket to
 * become writable, then alternate between flushing the codec's output and parsing what arrives.
 * Requests are composed into the codec's buffer and leave with the next step. The state machine is
 * asked through transition() before a connect, a disconnect or a request, and the target structure
 * holds the socket and address list that these steps share. Failure paths close the socket before
 * onDisconnected() clears codec and target.
 */
#include "kestrune/directory/DirectoryConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kestrune/directory/DirectoryClientNetwork.h"
#include "kestrune/version/Version.h"
#include "torvane/cipher/SecureWipe.h"
#include "vksystem/HostResolver.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"

namespace zq::client {

namespace {
// While a connect attempt is pending, process() waits this long for it and ignores its own
// timeoutMs, even when that is smaller.
constexpr int kConnectWaitMs = 25;
constexpr uint32_t kProtocolVersion = DirectoryMessageCodec::kProtocolVersion;
}  // namespace

DirectoryConnection::DirectoryConnection(const std::string& clientName, uint32_t first, uint32_t second,
                                         const std::string& version)
    : state(Disconnected), notifying(false) {
  // For example, the name "tool", version "5.1" and numbers 3 and 7 give "tool LINUX 5.1 3.7".
  // sendHandshake() passes the text to the codec unchanged.
  clientIdentity = clientName + " LINUX " + version + " " + std::to_string(first) + "." + std::to_string(second);
  // receive() hands this table to the codec's parser, which picks the handler by message type, so
  // a new incoming type needs an entry here.
  handlers[MT_HandshakeAnswer] = &DirectoryConnection::onHandshakeAnswer;
  handlers[MT_ProxyAuthorizationAnswer] = &DirectoryConnection::onProxyAuthorizationAnswer;
  handlers[MT_DirectoryEventAnswer] = &DirectoryConnection::onDirectoryEventAnswer;
  handlers[MT_Notice] = &DirectoryConnection::onNotice;
  handlers[MT_ProxyAuthorizationReply] = &DirectoryConnection::onProxyAuthorizationReply;
  handlers[MT_DirectoryEventReply] = &DirectoryConnection::onDirectoryEventReply;
  // Types this client never takes from the Directory.
  for (uint32_t type : {11u, 12u, 13u, 16u, 20u, 35u, 63u, 64u, 65u, 66u}) handlers[type] = &refuseMessage;
  for (uint32_t type = 38; type <= 45; ++type) handlers[type] = &refuseMessage;
  for (uint32_t type = 49; type <= 55; ++type) handlers[type] = &refuseMessage;
}

DirectoryConnection::~DirectoryConnection() { closeSocket(); }

void DirectoryConnection::resetTarget() { target = ConnectionTarget(); }

// Can be called repeatedly: without a socket it reports success. The descriptor is forgotten even
// when close() fails, because Linux has released the number by then and a second close could hit a
// descriptor opened since.
bool DirectoryConnection::closeSocket() {
  if (target.socket < 0) return true;
  const int status = ::close(target.socket);
  target.socket = -1;
  return status == 0;
}

bool DirectoryConnection::startAttempt(const std::list<vk::IpAddress>* addresses, const std::string& host,
                                       uint32_t port, uint32_t connectTimeoutMs, bool verbose) {
  // The transition is asked first, so a refused call leaves the running connection's socket and
  // addresses untouched.
  if (!transition(ConnectRequested, DirectoryResult(EC_Irrelevant))) return false;
  closeSocket();
  std::list<vk::IpAddress> resolved;
  if (addresses) {
    resolved = *addresses;
  } else if (!vk::ResolveHostName(host, uint16_t(port & 0xFFFF), resolved)) {
    // A failed lookup is only logged here. The address list stays empty, and the next process()
    // reports EC_InvalidHostName through the listeners, so the caller has one place to learn of
    // connect failures.
    vk::vkWarning() << "DirectoryClientNetwork, Fail to retrieve host address " << host;
  }
  target.addresses.assign(resolved.begin(), resolved.end());
  target.connectTimeoutMs = connectTimeoutMs;
  target.verbose = verbose;
  target.connecting = true;
  return true;
}

// Moves on to the next address, or ends the attempt when none is left. With two addresses the
// index goes from kNoAddress to 0, then 1, then 2, and only at 2 is a result fired; it carries the
// code of the last failure, the earlier ones being dropped.
void DirectoryConnection::connectFailed(uint32_t code) {
  closeSocket();
  ++target.addressIndex;  // from "no address taken" this wraps to the first
  if (hasMoreAddresses()) return;
  fireConnectionResult(DirectoryResult(code));
  finishConnectAttempt();
  onDisconnected();
}

// Ends the address search after success and after failure alike. After a failure the index is past
// the end, so no connected address is recorded; after a success the text must be copied before the
// list is cleared.
void DirectoryConnection::finishConnectAttempt() {
  if (hasMoreAddresses()) target.connectedAddress = currentAddress().getAddressAsString();
  target.connecting = false;
  target.addresses.clear();
  target.addressIndex = ConnectionTarget::kNoAddress;
}

void DirectoryConnection::onDisconnected() {
  // Only forgets the descriptor, so callers must have closed it already or it would leak.
  target.socket = -1;
  // Drops unsent output and half-received input, which must not run into the next connection's
  // stream.
  codec.reset();
  transition(ConnectionLost, DirectoryResult(EC_DisconnectRequested));
  // Reset after the transition, so the connected address can still be read while the transition
  // runs.
  resetTarget();
}

bool DirectoryConnection::disconnect() {
  // A refusal, such as one during a listener callback, leaves the socket open and returns false.
  const bool accepted = transition(ConnectionLost, DirectoryResult(EC_DisconnectRequested));
  if (accepted) {
    closeSocket();
    onDisconnected();
  }
  return accepted;
}

// Returns -1 on a poll failure, 0 on timeout and 1 when there is something to handle. Error and
// hang-up conditions also give 1, so callers find the actual failure through SO_ERROR or recv().
int DirectoryConnection::waitForSocket(bool writable, uint32_t timeoutMs) {
  pollfd entry{};
  entry.fd = target.socket;
  entry.events = writable ? POLLOUT : POLLIN;
  // Poll takes a signed int; a larger timeout becomes -1, which waits without limit.
  const int wait = timeoutMs > uint32_t(std::numeric_limits<int>::max()) ? -1 : int(timeoutMs);
  int status;
  do {
    status = ::poll(&entry, 1, wait);
  } while (status < 0 && errno == EINTR);
  if (status < 0) return -1;
  return status == 0 ? 0 : 1;
}

bool DirectoryConnection::flushOutput() {
  if (target.socket < 0) return false;
  if (codec.outputSentCount < codec.outputLength) {
    // The peer may take only part of a frame: if 60 of 100 bytes go out, the next call sends the
    // 40 bytes from offset 60. MSG_NOSIGNAL turns a write to a closed connection into an error
    // instead of a process-ending SIGPIPE.
    const ssize_t sent = ::send(target.socket, codec.output + codec.outputSentCount,
                                codec.outputLength - codec.outputSentCount, MSG_NOSIGNAL);
    if (sent < 0) {
      // A full socket buffer or an interrupted call is no failure; the rest stays queued for a
      // later step.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      return true;
    }
    codec.outputSentCount += uint32_t(sent);
  }
  if (codec.outputSentCount >= codec.outputLength) codec.outputSent();
  return true;
}

bool DirectoryConnection::process(uint32_t timeoutMs) {
  if (target.connecting) {
    // On the first step after a connect call no address has been taken yet. connectFailed() then
    // serves to advance to index 0, and its code is reported only if the list is empty.
    if (target.addressIndex == ConnectionTarget::kNoAddress) connectFailed(EC_InvalidHostName);
    if (!target.connecting) return true;
    // The limit applies to each address and is checked at the start of a step. With a limit of
    // 5000 and a start at 1000, time 6000 still waits and 6001 gives up on the address.
    if (target.socket >= 0 && target.connectTimeoutMs != 0 &&
        (target.connectStart == ConnectionTarget::kNever ||
         vk::vkSystemUtils::GetTimeBaseMs() - target.connectStart > int64_t(target.connectTimeoutMs))) {
      if (target.verbose)
        vk::vkWarning() << "DirectoryClient timeout while connecting to host " << currentAddress().getAddressAsString();
      closeSocket();
      connectFailed(EC_ConnectTimeout);
    }
    // Runs through addresses that fail at once, within a single step, until one connects, one is
    // in progress or none is left. A socket already in progress from an earlier step skips the
    // loop.
    while (target.socket < 0) {
      if (!target.connecting || !hasMoreAddresses()) return true;
      const vk::IpAddress address = currentAddress();
      const std::string text = address.getAddressAsString();
      if (target.verbose) vk::vkInformation() << "DirectoryClient start connecting to host " << text;
      target.socket = ::socket(address.getFamily(), SOCK_STREAM, IPPROTO_TCP);
      if (target.socket < 0) {
        if (target.verbose) vk::vkWarning() << "DirectoryClient connection failed to host " << text;
        connectError();
        continue;
      }
      const int flags = ::fcntl(target.socket, F_GETFL, 0);
      if (flags < 0 || ::fcntl(target.socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        if (target.verbose) vk::vkWarning() << "DirectoryClient connection failed to host " << text;
        closeSocket();
        connectError();
        continue;
      }
      const int status = ::connect(target.socket, address.getSockaddr(), address.getSockaddrLen());
      // Saved at once, since the clock call that follows may overwrite errno.
      const int connectErrno = errno;
      target.connectStart = vk::vkSystemUtils::GetTimeBaseMs();
      if (status == 0) {
        if (target.verbose) vk::vkInformation() << "DirectoryClient connected to host " << text;
        finishConnectAttempt();
        return true;
      }
      // The usual case for a non-blocking connect: the socket is kept and polled below in this
      // same step.
      if (connectErrno == EINPROGRESS) break;
      if (target.verbose)
        vk::vkWarning() << "DirectoryClient connection failed to host " << text << ", with error " << errno << " "
                        << connectErrno;
      closeSocket();
      connectError();
    }
    const std::string text = currentAddress().getAddressAsString();
    const int ready = waitForSocket(true, kConnectWaitMs);
    if (ready < 0) {
      if (target.verbose) vk::vkWarning() << "DirectoryClient connection failed to host " << text;
      closeSocket();
      connectError();
      return true;
    }
    if (ready == 0) return true;
    // Writable only means that the attempt has finished. SO_ERROR tells whether it succeeded; on
    // an error the next address is started by a later step.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(target.socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
      closeSocket();
      connectError();
    } else if (pending != 0) {
      if (target.verbose)
        vk::vkWarning() << "DirectoryClient connection failed to host " << text << ", with error "
                        << static_cast<unsigned int>(pending);
      closeSocket();
      connectError();
    } else {
      if (target.verbose) vk::vkInformation() << "DirectoryClient connected to host " << text;
      // Only the TCP part is done here. The connection state is not changed, so a later step still
      // has to raise SocketWritable.
      finishConnectAttempt();
    }
    return true;
  }

  if (target.socket < 0) return false;
  // Output goes first, so that a request composed since the last step is on its way before this
  // step waits for input.
  if (!flushOutput()) {
    closeSocket();
    onDisconnected();
    return false;
  }
  // In state Connecting the step waits until it can write, in the later states until there is
  // something to read.
  const int ready = waitForSocket(state == Connecting, timeoutMs);
  if (ready < 0) {
    closeSocket();
    onDisconnected();
    return false;
  }
  // A quiet period is not an error; the connection stays open.
  if (ready == 0) return true;
  if (state == Connecting) {
    if (!transition(SocketWritable, DirectoryResult(EC_Irrelevant))) {
      closeSocket();
      onDisconnected();
      return false;
    }
    return true;
  }
  if (!receive()) {
    closeSocket();
    onDisconnected();
    return false;
  }
  return true;
}

// A readable socket while output is still unsent ends the connection: the
// protocol has one outstanding exchange at a time, so a peer that talks before
// taking our whole frame is out of step with us.
bool DirectoryConnection::receive() {
  if (codec.outputLength != 0) return false;
  const uint32_t space = codec.receiveSpace();
  // With no room in the receive buffer recv() must not be called: a zero-length read returns 0,
  // which would look like the peer closing.
  if (space == 0) return true;
  const ssize_t count = ::recv(target.socket, codec.receiveTail(), space, 0);
  if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // The peer closed its side in an orderly way. process() sees the false result and does the
  // remaining cleanup; its own closeSocket() then finds no socket and does nothing.
  if (count == 0) {
    transition(ConnectionLost, DirectoryResult(EC_DisconnectRequested));
    closeSocket();
    return false;
  }
  if (!codec.commitReceived(uint32_t(count))) return false;
  DirectoryParseStatus status;
  // One read may hold several messages or end inside one. With one and a half messages the first
  // is handled, the second gives ParseNeedMore and its bytes wait for the next read. Another
  // status makes process() close the connection.
  do {
    status = codec.parseMessage(handlers, this);
  } while (status == ParseHandled);
  return status == ParseNeedMore;
}

// Unlike the two request senders below, a failure here is logged and returned without closing the
// connection; that is left to the caller.
bool DirectoryConnection::sendHandshake() {
  zq::proxy::WipedBuffer<std::string> pem;
  BuildDirectoryPublicKey(pem.value);
  const bool ok = codec.beginHandshake(pem.value, clientIdentity) && codec.endMessage(true);
  if (!ok) vk::vkCritical() << "DirectoryClient, cannot compose the handshake: the Directory public key setting is missing or invalid";
  return ok;
}

// Writes the message type, the request type, the number of texts, the texts in order and the proxy
// id. The chain stops at the first failure, and a refused transition writes nothing.
bool DirectoryConnection::sendProxyAuthorizationRequest(uint32_t type, const std::vector<std::string>& texts,
                                                        uint64_t proxyId) {
  bool ok = transition(ProxyAuthorizationRequested, DirectoryResult(EC_Irrelevant)) &&
            codec.beginMessage(kProtocolVersion, true) && codec.writeUInt32(MT_ProxyAuthorizationRequest) &&
            codec.writeUInt32(type) && codec.writeUInt32(uint32_t(texts.size()));
  for (auto text = texts.begin(); ok && text != texts.end(); ++text) ok = codec.writeString(*text);
  ok = ok && codec.writeUInt64(proxyId) && codec.endMessage(false);
  // A failure midway leaves an incomplete message in the codec. Closing the connection clears it,
  // so a later step cannot send half a frame.
  if (!ok) {
    closeSocket();
    onDisconnected();
  }
  return ok;
}

// Same pattern as the authorization request, with the flag sent as one byte, 1 or 0, between the
// event text and the proxy id.
bool DirectoryConnection::sendDirectoryEvent(const std::string& event, bool flag, uint64_t proxyId) {
  const bool ok = transition(EventRequested, DirectoryResult(EC_Irrelevant)) &&
                  codec.beginMessage(kProtocolVersion, true) && codec.writeUInt32(MT_DirectoryEvent) &&
                  codec.writeString(event) && codec.writeUInt8(flag ? 1 : 0) && codec.writeUInt64(proxyId) &&
                  codec.endMessage(false);
  if (!ok) {
    closeSocket();
    onDisconnected();
  }
  return ok;
}

// --- the shell ---------------------------------------------------------------------

DirectoryClientNetwork::DirectoryClientNetwork(const std::string& clientName, uint32_t first, uint32_t second,
                                               const std::string& version)
    : mConnection(new DirectoryConnection(clientName, first, second, version)) {}

// Defined here because destroying the unique_ptr needs the complete DirectoryConnection, which the
// public header only declares.
DirectoryClientNetwork::~DirectoryClientNetwork() = default;

bool DirectoryClientNetwork::addListener(DirectoryClientListener* listener) {
  auto& listeners = mConnection->listeners;
  // Listeners are compared by pointer, so two equal but separate objects both get in.
  if (std::find(listeners.begin(), listeners.end(), listener) != listeners.end()) return false;
  listeners.push_back(listener);
  return true;
}

bool DirectoryClientNetwork::removeListener(DirectoryClientListener* listener) {
  auto& listeners = mConnection->listeners;
  const auto found = std::find(listeners.begin(), listeners.end(), listener);
  if (found == listeners.end()) return false;
  listeners.erase(found);
  return true;
}

bool DirectoryClientNetwork::connectToHost(const std::string& host, uint32_t port, uint32_t connectTimeoutMs,
                                           bool verbose) {
  // A null list tells startAttempt() to resolve the host itself.
  return mConnection->startAttempt(nullptr, host, port, connectTimeoutMs, verbose);
}

bool DirectoryClientNetwork::connectToAddresses(const std::list<vk::IpAddress>& addresses,
                                                uint32_t connectTimeoutMs, bool verbose) {
  // The empty host and port 0 are unused here; the ports come with the given addresses.
  return mConnection->startAttempt(&addresses, std::string(), 0, connectTimeoutMs, verbose);
}

bool DirectoryClientNetwork::process(uint32_t timeoutMs) { return mConnection->process(timeoutMs); }
bool DirectoryClientNetwork::disconnect() { return mConnection->disconnect(); }
bool DirectoryClientNetwork::isActive() const { return mConnection->state != Disconnected; }
// Turns true once the state has left Connecting, thus already while the handshake answer is
// outstanding; it does not mean ready for requests.
bool DirectoryClientNetwork::isConnected() const {
  return mConnection->state != Disconnected && mConnection->state != Connecting;
}
bool DirectoryClientNetwork::isAwaitingAnswer() const {
  const auto state = mConnection->state;
  return state == HandshakeSent || state == ProxyAuthorizationPending || state == EventPending;
}
// Filled in when the TCP connect succeeds and cleared again when onDisconnected() resets the
// target.
std::string DirectoryClientNetwork::connectedAddress() const { return mConnection->target.connectedAddress; }

bool DirectoryClientNetwork::sendProxyAuthorizationRequest(uint32_t type, const std::vector<std::string>& texts,
                                                           uint64_t proxyId) {
  return mConnection->sendProxyAuthorizationRequest(type, texts, proxyId);
}

namespace {
// The data version of projects and builds that authorization requests carry.
const char* const kDataVersion = "5.0";
}  // namespace

bool DirectoryClientNetwork::requestBackendOpAuthorization(uint64_t proxyId, const std::string& text) {
  return sendProxyAuthorizationRequest(zq::proxy::PAT_BackendOp, {kDataVersion, text}, proxyId);
}
// Sends three texts with the data version first. The texts carry no names, only a count and their
// positions, so their order is part of the message.
bool DirectoryClientNetwork::requestReplicationAuthorization(const std::string& first, const std::string& second,
                                                             uint64_t proxyId) {
  return sendProxyAuthorizationRequest(zq::proxy::PAT_Replicate, {kDataVersion, first, second}, proxyId);
}
// Sends the caller's text alone, without the data version that the two requests above put first;
// the build migration and project creation requests do the same.
bool DirectoryClientNetwork::requestProjectMigrationAuthorization(const std::string& text, uint64_t proxyId) {
  return sendProxyAuthorizationRequest(zq::proxy::PAT_ProjectMigration, {text}, proxyId);
}
bool DirectoryClientNetwork::requestBuildMigrationAuthorization(const std::string& text, uint64_t proxyId) {
  return sendProxyAuthorizationRequest(zq::proxy::PAT_BuildMigration, {text}, proxyId);
}
bool DirectoryClientNetwork::requestDevToolAuthorization(const std::string& text) {
  // Development tools are authorized per client version, not per proxy.
  return sendProxyAuthorizationRequest(zq::proxy::PAT_DevTool, {Kestrune::Version::GetStringMajorMinor(), text}, 0);
}
bool DirectoryClientNetwork::requestClientInstallAuthorization(const std::string& first, const std::string& second,
                                                               const std::string& third, const std::string& fourth,
                                                               uint64_t proxyId) {
  return sendProxyAuthorizationRequest(zq::proxy::PAT_BuildInstallQelVorsk, {first, second, third, fourth}, proxyId);
}
bool DirectoryClientNetwork::requestProjectCreationAuthorization(const std::string& text, uint64_t proxyId) {
  return sendProxyAuthorizationRequest(zq::proxy::PAT_CreateProject, {text}, proxyId);
}
bool DirectoryClientNetwork::sendDirectoryEvent(const std::string& event, bool flag, uint64_t proxyId) {
  return mConnection->sendDirectoryEvent(event, flag, proxyId);
}

}  // namespace zq::client
