/*
 * Holds the constructor, the reset of the daemon information copy, the reaction to modifications,
 * and three helpers for ciphered text and URL hosts. A modification runs through onModification
 * into sendRefreshEventToDirectory, which asks getDirectoryUrlForProxy for the address and proxy
 * id, packs both with DirectoryInfoToJson and hands them, with the event, to
 * RequestProxyAuthorizationHelper. Both steps before the sending can end it silently, so a proxy
 * without a valid directory address still completes its modifications.
 */
#include "kestrune/proxydb/ProxyDbExtended.h"

#include "kestrune/directory/RequestProxyAuthorizationHelper.h"
#include "kestrune/proxydb/ProxyDbExtendedInternal.h"
#include "torvane/cipher/SecureWipe.h"
#include "vkpg/vkPostgreConnection.h"

namespace zq {
namespace proxy {

// The cached directory pair starts empty, with id 0 and validity 0, so the first
// getDirectoryUrlForProxy reads the row instead of trusting the cache.
ProxyDbExtended::ProxyDbExtended(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                 const vk::Url& fileServerUrl,
                                 const vk::couch::CouchConnectionParameters& couchConnectionParameters,
                                 const vk::elasticsearch::ESConnectionParameters& esConnectionParameters,
                                 const std::string& directoryId, uint16_t directoryPort,
                                 const std::string& daemonVersion)
    : ProxyDb(parameters, MorvantaProxies()),
      cachedProxyId(0),
      couchConnectionParameters(couchConnectionParameters),
      fileServerUrl(fileServerUrl),
      esConnectionParameters(esConnectionParameters),
      daemonVersion(daemonVersion),
      directoryId(directoryId),
      daemonInfosLogErrorLevel(0),
      directoryPort(directoryPort),
      daemonInfosOnline(0),
      cachedValidUntilMs(0) {}

ProxyDbExtended::~ProxyDbExtended() = default;

std::string ProxyDbExtended::getServerMajorMinorVersion() const {
  return connection ? connection->getServerMajorMinorVersion() : std::string();
}

void ProxyDbExtended::clearDaemonInfos() {
  daemonInfosDaemonVersion.clear();
  daemonInfosHttpServerVersion.clear();
  daemonInfosElasticVersion.clear();
  daemonInfosCouchVersion.clear();
  daemonInfosOnline = 0;
  daemonInfosLogErrorLevel = 0;
  couchConnectionParameters.clearCredentials();
}

void ProxyDbExtended::onModification() { sendRefreshEventToDirectory(); }

void ProxyDbExtended::sendRefreshEventToDirectory() {
  std::string url;
  uint64_t proxyId = 0;
  if (!getDirectoryUrlForProxy(url, &proxyId)) return;
  const std::string event = "{\"type\":\"refreshproxyinformation\",\"proxies\":[" + std::to_string(proxyId) + "]}";
  std::string json;
  if (!DirectoryInfoToJson(url, proxyId, json)) return;
  RequestProxyAuthorizationHelper::SendDirectoryEvent(json, event, true);
}

// Returns 1 when decryption succeeded, 0 otherwise. `out` is replaced only by a non-empty plain
// text; after a failure or an empty result it keeps what it held.
int DecipherToString(const std::unique_ptr<AesCipherer>& cipherer, const std::vector<char>& ciphered,
                     std::string& out) {
  if (!cipherer) return 0;
  WipedBuffer<std::vector<char>> plain;
  const bool ok = cipherer->decrypt(ciphered, plain.value);
  if (ok && !plain.value.empty()) {
    // Wiped before the assignment, because a growing string may move to a new buffer and leave its
    // former content in freed memory.
    SecureWipe(out);
    out.assign(plain.value.begin(), plain.value.end());
  }
  return ok ? 1 : 0;
}

bool EncipherText(const std::unique_ptr<AesCipherer>& cipherer, const std::string& plain, std::vector<char>& out) {
  out.clear();
  return cipherer && cipherer->encrypt(plain.data(), int(plain.size()), true, out);
}

// A URL needs brackets around an IPv6 literal to tell its colons from the one before the port:
// "::1" becomes "[::1]". Names and IPv4 addresses pass unchanged.
void SetUrlHost(vk::Url& url, const std::string& host) {
  vk::IpAddress address;
  if (address.fromStringAddress(host, vk::IpAddress::AnyType) && address.getType() == vk::IpAddress::IPv6) {
    url.setHost("[" + address.getAddressAsString() + "]");
  } else {
    url.setHost(host);
  }
}

}  // namespace proxy
}  // namespace zq
