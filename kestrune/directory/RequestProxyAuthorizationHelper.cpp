/*
 * Runs single requests to the Directory as blocking calls. A static entry point packs its
 * arguments into a local record and hands it to Run with the matching sender; Run builds a fresh
 * helper, and runRequest connects, pumps the network and calls the sender once the handshake is
 * accepted. The helper is also its own connection's listener, and its callbacks steer the loop
 * through three members: readyToSend asks for the send, busy keeps the loop going and resultCode
 * carries the outcome.
 */
#include "kestrune/directory/RequestProxyAuthorizationHelper.h"

#include <cerrno>
#include <cstdlib>
#include <list>

#include "kestrune/proxydb/ProxyDbExtended.h"
#include "kestrune/version/Version.h"
#include "vksystem/HostResolver.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"
#include "vksystem/vkThread.h"

namespace zq::proxy {

using zq::client::DirectoryClientNetwork;
using zq::client::DirectoryErrorCodeToString;
using zq::client::DirectoryResult;

namespace {

constexpr uint32_t kConnectTimeoutMs = 1000;
constexpr int64_t kRequestTimeoutMs = 120000;
constexpr uint32_t kPassWaitMs = 10;
constexpr unsigned long kPassSleepMs = 2;

// The port text as a signed 32-bit decimal number; anything else is 0.
int32_t ParsePort(const std::string& text) {
  if (text.empty()) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by earlier
  // code would make a good port read as 0.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be used up: "4000" gives 4000, "40x" gives 0, and so does "4294967296",
  // which is beyond 32 bits.
  if (errno != 0 || !end || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return 0;
  return int32_t(value);
}

// These records travel as const void*, so the compiler cannot check their type. Each sender must
// cast back to the record its entry point filled, and a change to one side needs the same change
// on the other.
struct OneText {
  std::string text;
};
struct TwoTexts {
  std::string first, second;
};
struct FourTexts {
  std::string first, second, third, fourth;
};
struct EventArguments {
  std::string event;
  bool flag;
};

}  // namespace

RequestProxyAuthorizationHelper::RequestProxyAuthorizationHelper()
    : network("VelqoraMorvantaProxy", 1, 2, Kestrune::Version::GetStringMajorMinorReleaseRevision()),
      proxyId(0),
      resultCode(zq::client::EC_UnknownError),
      busy(false),
      readyToSend(false) {
  network.addListener(this);
}

RequestProxyAuthorizationHelper::~RequestProxyAuthorizationHelper() { network.removeListener(this); }

// The return value is the Directory's code when a callback delivered one, EC_ConnectError when the
// JSON or the connection attempt failed, and otherwise the EC_UnknownError set at the start, as
// after a timeout or a failed send.
uint32_t RequestProxyAuthorizationHelper::runRequest(const std::string& directoryInfoJson, RequestSender sender,
                                                     const void* arguments, const std::string& label) {
  if (!ProxyDbExtended::DirectoryInfoFromJson(directoryUrl, proxyId, directoryInfoJson))
    return zq::client::EC_ConnectError;
  std::string host;
  int32_t port = 0;
  // The last colon splits the address, so "a:b:80" gives host "a:b" and port 80. With no colon, or
  // only one in first place, host stays empty and port 0, and the attempt still goes on to
  // connectToHost.
  const size_t colon = directoryUrl.rfind(':');
  if (colon != std::string::npos && colon >= 1) {
    host = directoryUrl.substr(0, colon);
    port = ParsePort(directoryUrl.substr(colon + 1));
  }
  std::list<vk::IpAddress> addresses;
  vk::ResolveHostName(host, uint16_t(uint32_t(port) & 0xFFFF), addresses);
  // Only the first address is used; if the lookup finds none, connectToHost gets the name as
  // written.
  if (!addresses.empty()) host = addresses.front().getAddressAsString();

  // All four members are set before connectToHost, so a callback made during the connection
  // attempt would not have its result overwritten.
  requestLabel = label;
  resultCode = zq::client::EC_UnknownError;
  readyToSend = false;
  busy = true;
  if (!network.connectToHost(host, uint32_t(port), kConnectTimeoutMs, false)) {
    vk::vkWarning() << "Fail to open connection to the Directory @'" << directoryUrl
                    << "' to request proxy authorization '" << requestLabel << "'";
    busy = false;
    return zq::client::EC_ConnectError;
  }
  // The clock starts once connectToHost has returned, so time spent in that call is not counted.
  const int64_t start = vk::vkSystemUtils::GetTimeBaseMs();
  while (busy) {
    network.process(kPassWaitMs);
    // A connection that ended without telling us (lost while a request was
    // pending, or a handshake that could not be composed) has nothing more to
    // wait for.
    if (busy && !network.isActive()) {
      vk::vkWarning() << "Lost connection with the Directory @'" << directoryUrl
                      << "' while requesting proxy authorization '" << requestLabel << "'";
      busy = false;
    }
    if (busy) vk::vkThread::msleep(kPassSleepMs);
    // The send waits for this point because onConnectionResult runs inside the transition to
    // Ready: that state is stored only after the listeners return, so a
    // ProxyAuthorizationRequested or EventRequested raised from the callback would be refused.
    if (readyToSend) {
      readyToSend = false;
      if (!sender(network, arguments, proxyId)) {
        vk::vkWarning() << "Error while requesting proxy authorization '" << requestLabel << "'";
        busy = false;
      }
    }
    // A wait of exactly 120000 ms goes on; 120001 ends it and leaves resultCode as it is.
    if (vk::vkSystemUtils::GetTimeBaseMs() - start > kRequestTimeoutMs) {
      vk::vkWarning() << "Timeout while asking proxy authorization '" << requestLabel << "' to the Directory @'"
                      << directoryUrl << "'";
      busy = false;
    }
  }
  return resultCode;
}

// Success leaves busy set, because the request has yet to be sent and answered. A failure,
// including a connection lost during the handshake, ends the run with the code it came with.
void RequestProxyAuthorizationHelper::onConnectionResult(const DirectoryResult& result) {
  if (result.code() == zq::client::EC_Ok) {
    readyToSend = true;
    return;
  }
  resultCode = result.code();
  vk::vkWarning() << "Error while opening connection with the Directory @'" << directoryUrl << "' "
                  << DirectoryErrorCodeToString(result.code()) << " '" << requestLabel << "'";
  busy = false;
}

void RequestProxyAuthorizationHelper::onProxyAuthorizationResult(const DirectoryResult& result) {
  resultCode = result.code();
  if (resultCode != zq::client::EC_Ok)
    vk::vkWarning() << "proxy authorization '" << requestLabel << "' rejected by the Directory @'" << directoryUrl
                    << "' " << DirectoryErrorCodeToString(resultCode);
  busy = false;
}

void RequestProxyAuthorizationHelper::onEventResult(const DirectoryResult& result) {
  resultCode = result.code();
  if (resultCode != zq::client::EC_Ok)
    vk::vkWarning() << "event rejected by the Directory @'" << directoryUrl << "' "
                    << DirectoryErrorCodeToString(resultCode);
  busy = false;
}

// Sets no code, so runRequest returns EC_UnknownError when the loss comes before an answer.
// transition calls this for a loss in Ready; a loss while a request is pending is caught by the
// isActive check in runRequest.
void RequestProxyAuthorizationHelper::onDisconnected() {
  vk::vkCritical() << "Lost directory connection";
  busy = false;
}

// --- request senders ----------------------------------------------------------------

bool RequestProxyAuthorizationHelper::sendBackendOpRequest(DirectoryClientNetwork& network, const void* arguments,
                                                           uint64_t proxyId) {
  // The proxy id comes first here, whereas the other authorization requests that take one have it
  // last.
  return network.requestBackendOpAuthorization(proxyId, static_cast<const OneText*>(arguments)->text);
}

bool RequestProxyAuthorizationHelper::sendReplicateRequest(DirectoryClientNetwork& network, const void* arguments,
                                                           uint64_t proxyId) {
  const auto* texts = static_cast<const TwoTexts*>(arguments);
  return network.requestReplicationAuthorization(texts->first, texts->second, proxyId);
}

bool RequestProxyAuthorizationHelper::sendProjectMigrationRequest(DirectoryClientNetwork& network,
                                                                  const void* arguments, uint64_t proxyId) {
  return network.requestProjectMigrationAuthorization(static_cast<const OneText*>(arguments)->text, proxyId);
}

bool RequestProxyAuthorizationHelper::sendBuildMigrationRequest(DirectoryClientNetwork& network,
                                                                const void* arguments, uint64_t proxyId) {
  return network.requestBuildMigrationAuthorization(static_cast<const OneText*>(arguments)->text, proxyId);
}

// The id is unnamed because requestDevToolAuthorization takes none; the parameter stays to fit
// RequestSender.
bool RequestProxyAuthorizationHelper::sendDevToolRequest(DirectoryClientNetwork& network, const void* arguments,
                                                         uint64_t) {
  return network.requestDevToolAuthorization(static_cast<const OneText*>(arguments)->text);
}

bool RequestProxyAuthorizationHelper::sendClientInstallRequest(DirectoryClientNetwork& network,
                                                               const void* arguments, uint64_t proxyId) {
  const auto* texts = static_cast<const FourTexts*>(arguments);
  return network.requestClientInstallAuthorization(texts->first, texts->second, texts->third, texts->fourth,
                                                   proxyId);
}

bool RequestProxyAuthorizationHelper::sendCreateProjectRequest(DirectoryClientNetwork& network,
                                                               const void* arguments, uint64_t proxyId) {
  return network.requestProjectCreationAuthorization(static_cast<const OneText*>(arguments)->text, proxyId);
}

bool RequestProxyAuthorizationHelper::sendDirectoryEventRequest(DirectoryClientNetwork& network,
                                                                const void* arguments, uint64_t proxyId) {
  const auto* event = static_cast<const EventArguments*>(arguments);
  return network.sendDirectoryEvent(event->event, event->flag, proxyId);
}

// --- entry points -------------------------------------------------------------------

uint32_t RequestProxyAuthorizationHelper::Run(const std::string& directoryInfoJson, RequestSender sender,
                                              const void* arguments, const std::string& label) {
  // A new helper per call gives each request its own connection and flags, and both are gone when
  // Run returns.
  RequestProxyAuthorizationHelper helper;
  return helper.runRequest(directoryInfoJson, sender, arguments, label);
}

bool RequestProxyAuthorizationHelper::SendDirectoryEvent(const std::string& directoryInfoJson,
                                                         const std::string& event, bool flag) {
  // A local record is enough, because Run returns only after the loop that uses it has ended.
  const EventArguments arguments{event, flag};
  return Run(directoryInfoJson, &sendDirectoryEventRequest, &arguments, "SendDirectoryEvent") ==
         zq::client::EC_Ok;
}

bool RequestProxyAuthorizationHelper::IsBackendAuthorized(const std::string& directoryInfoJson,
                                                          const std::string& argument) {
  const OneText arguments{argument};
  // False covers more than a refusal: a failed connection, a timeout or a delayed authorization
  // also compares unequal to EC_Ok.
  return Run(directoryInfoJson, &sendBackendOpRequest, &arguments, "IsBackendAuthorized(" + argument + ")") ==
         zq::client::EC_Ok;
}

bool RequestProxyAuthorizationHelper::IsReplicationAuthorized(const std::string& directoryInfoJson,
                                                              const std::string& first, const std::string& second) {
  const TwoTexts arguments{first, second};
  return Run(directoryInfoJson, &sendReplicateRequest, &arguments, "IsReplicationAuthorized(" + second + ")") ==
         zq::client::EC_Ok;
}

bool RequestProxyAuthorizationHelper::IsQelVorskInstallAuthorized(const std::string& directoryInfoJson,
                                                                  const std::string& first,
                                                                  const std::string& second,
                                                                  const std::string& third,
                                                                  const std::string& fourth) {
  const FourTexts arguments{first, second, third, fourth};
  return Run(directoryInfoJson, &sendClientInstallRequest, &arguments, "IsQelVorskInstallAuthorized") ==
         zq::client::EC_Ok;
}

// Passing the code through lets the caller tell a refusal (35) from a delayed authorization (36)
// or a failed connection (30).
uint32_t RequestProxyAuthorizationHelper::IsProjectMigrationAuthorized(const std::string& directoryInfoJson,
                                                                       const std::string& argument) {
  const OneText arguments{argument};
  return Run(directoryInfoJson, &sendProjectMigrationRequest, &arguments,
             "IsProjectMigrationAuthorized(" + argument + ")");
}

uint32_t RequestProxyAuthorizationHelper::IsBuildMigrationAuthorized(const std::string& directoryInfoJson,
                                                                     const std::string& argument) {
  const OneText arguments{argument};
  return Run(directoryInfoJson, &sendBuildMigrationRequest, &arguments,
             "IsBuildMigrationAuthorized(" + argument + ")");
}

uint32_t RequestProxyAuthorizationHelper::IsDevToolAuthorized(const std::string& directoryInfoJson,
                                                              const std::string& argument) {
  const OneText arguments{argument};
  return Run(directoryInfoJson, &sendDevToolRequest, &arguments, "IsDevToolAuthorized(" + argument + ")");
}

uint32_t RequestProxyAuthorizationHelper::IsProjectCreationAuthorized(const std::string& directoryInfoJson,
                                                                      const std::string& argument) {
  const OneText arguments{argument};
  // The label puts the argument into the log, so a warning about "x" names the request as
  // IsProjectCreationAuthorized(x).
  return Run(directoryInfoJson, &sendCreateProjectRequest, &arguments,
             "IsProjectCreationAuthorized(" + argument + ")");
}

}  // namespace zq::proxy
