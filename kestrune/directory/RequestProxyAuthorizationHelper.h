#pragma once

#include <cstdint>
#include <string>

#include "kestrune/KestruneExport.h"
#include "kestrune/directory/DirectoryClientNetwork.h"

namespace zq::proxy {

// A proxy's requests to the Directory. Each static entry point is one complete,
// synchronous conversation on the calling thread: it connects to the Directory
// named by directoryInfoJson ({"directoryurl":"<host>:<port>","proxyid":<id>}, as
// ProxyDbExtended composes it), sends one message, waits for the answer (at most
// 120000 ms in all) and disconnects. Failures are logged with the Directory's
// address and the request; nothing throws. Calls on different threads share
// nothing.
class RequestProxyAuthorizationHelper : public zq::client::DirectoryClientListener {
 public:
  // True only when the Directory answered with EC_Ok.
  KESTRUNE_API static bool SendDirectoryEvent(const std::string& directoryInfoJson, const std::string& event,
                                              bool flag);
  KESTRUNE_API static bool IsBackendAuthorized(const std::string& directoryInfoJson, const std::string& argument);
  KESTRUNE_API static bool IsReplicationAuthorized(const std::string& directoryInfoJson, const std::string& first,
                                                   const std::string& second);
  KESTRUNE_API static bool IsQelVorskInstallAuthorized(const std::string& directoryInfoJson,
                                                       const std::string& first, const std::string& second,
                                                       const std::string& third, const std::string& fourth);
  // A zq::client::DirectoryErrorCode: 0 granted, otherwise what ended the request.
  KESTRUNE_API static uint32_t IsProjectMigrationAuthorized(const std::string& directoryInfoJson,
                                                            const std::string& argument);
  KESTRUNE_API static uint32_t IsBuildMigrationAuthorized(const std::string& directoryInfoJson,
                                                          const std::string& argument);
  // Sends proxy id 0, yet the JSON must hold a "proxyid".
  KESTRUNE_API static uint32_t IsDevToolAuthorized(const std::string& directoryInfoJson,
                                                   const std::string& argument);
  KESTRUNE_API static uint32_t IsProjectCreationAuthorized(const std::string& directoryInfoJson,
                                                           const std::string& argument);

  // Puts exactly one message on the wire through the connection; false when it
  // could not.
  using RequestSender = bool (*)(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                 uint64_t proxyId);

  RequestProxyAuthorizationHelper();
  ~RequestProxyAuthorizationHelper() override;
  RequestProxyAuthorizationHelper(const RequestProxyAuthorizationHelper&) = delete;
  RequestProxyAuthorizationHelper& operator=(const RequestProxyAuthorizationHelper&) = delete;

  // One request from start to end; the result code that ended it.
  uint32_t runRequest(const std::string& directoryInfoJson, RequestSender sender, const void* arguments,
                      const std::string& label);

  void onConnectionResult(const zq::client::DirectoryResult& result) override;
  void onProxyAuthorizationResult(const zq::client::DirectoryResult& result) override;
  void onEventResult(const zq::client::DirectoryResult& result) override;
  void onDisconnected() override;

 private:
  static bool sendBackendOpRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                   uint64_t proxyId);
  static bool sendReplicateRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                   uint64_t proxyId);
  static bool sendProjectMigrationRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                          uint64_t proxyId);
  static bool sendBuildMigrationRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                        uint64_t proxyId);
  static bool sendDevToolRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                 uint64_t proxyId);
  static bool sendClientInstallRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                       uint64_t proxyId);
  static bool sendCreateProjectRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                       uint64_t proxyId);
  static bool sendDirectoryEventRequest(zq::client::DirectoryClientNetwork& network, const void* arguments,
                                        uint64_t proxyId);
  static uint32_t Run(const std::string& directoryInfoJson, RequestSender sender, const void* arguments,
                      const std::string& label);

  zq::client::DirectoryClientNetwork network;
  std::string directoryUrl;
  std::string requestLabel;
  uint64_t proxyId;
  uint32_t resultCode;
  bool busy;
  bool readyToSend;
};

}  // namespace zq::proxy
