#pragma once

#include <cstdint>
#include <string>

// The vocabulary of the Directory protocol: result records and codes, message
// types, kinds of proxy authorization, and the readers of received bodies. All of
// it stays inside libKestrune.
namespace zq::client {

enum DirectoryErrorCode : uint32_t {
  EC_Ok = 0,
  EC_Irrelevant = 1,
  EC_UnInitialized = 2,
  EC_UnknownError = 3,
  EC_ServerCriticalInternalError = 4,
  EC_ClientCriticalInternalError = 5,
  EC_PgDbConnectionLost = 6,
  EC_UserNotLoggedOnThisDb = 7,
  EC_CantFindDb = 8,
  EC_CantFindUser = 10,
  EC_CantFindProxy = 11,
  EC_LoginMissmatch = 12,
  EC_LoginExpired = 13,
  EC_UserNotAllowedToConnect = 14,
  EC_FailToOpenPgConnectionWithProxy = 15,
  EC_FailToOpenCdbConnectionWithProxy = 16,
  EC_InvalidLogin = 17,
  EC_InvalidPassword = 18,
  EC_NoDbForThisUser = 19,
  EC_DisconnectRequested = 23,
  EC_InvalidProxyAddress = 25,
  EC_ProjectVersionInvalid = 26,
  EC_ProxyInvalidSource = 27,
  EC_ProxyIsNotAllowedToReplicate = 28,
  EC_ProxyIsNotAllowedToBuild = 29,
  EC_ConnectError = 30,
  EC_InvalidHostName = 31,
  EC_ConnectTimeout = 32,
  EC_NeedSoftwareUpdate = 33,
  EC_ProxyAuthorizationInvalidParameters = 34,
  EC_ProxyAuthorizationRefused = 35,
  EC_ProxyAuthorizationDelayed = 36,
  EC_UserMustUpdatePassword = 56,
  EC_UpdatePasswordInvalidOldPassword = 57,
  EC_MaxErrorCode = 61,
};

// The name of a code, or "Invalid enum (<code as signed 32-bit>)" for a code
// without one.
std::string DirectoryErrorCodeToString(uint32_t code);

// The Directory's answer to an operation. Plain value.
class DirectoryResult {
 public:
  DirectoryResult() : mCode(EC_UnInitialized) {}
  explicit DirectoryResult(uint32_t code) : mCode(code) {}
  DirectoryResult(uint32_t code, const std::string& message) : mCode(code), mMessage(message) {}

  uint32_t code() const { return mCode; }
  const std::string& message() const { return mMessage; }

 private:
  uint32_t mCode;
  std::string mMessage;
};

enum DirectoryMessageType : uint32_t {
  MT_ProxyAuthorizationRequest = 2,
  MT_DirectoryEvent = 3,
  MT_HandshakeAnswer = 8,
  MT_ProxyAuthorizationAnswer = 9,
  MT_DirectoryEventAnswer = 10,
  MT_Notice = 15,
  MT_ProxyAuthorizationReply = 17,
  MT_DirectoryEventReply = 18,
};

// Body readers: each takes a pointer into a body and the bytes left there and
// returns the bytes it consumed, 0 when the field does not fit (out untouched).
uint32_t readUInt32(const uint8_t* data, uint32_t length, uint32_t& out);
uint32_t readString(const uint8_t* data, uint32_t length, std::string& out);

// Readers that advance the body pointer and shrink the remaining length. A
// received code above 60 is taken as EC_ClientCriticalInternalError. False when
// the fields do not fit; the result is then left unchanged.
bool readErrorCode(uint32_t& code, const uint8_t*& data, uint32_t& length);
bool readDirectoryResult(DirectoryResult& result, const uint8_t*& data, uint32_t& length);

}  // namespace zq::client

namespace zq::proxy {

enum ProxyAuthorizationType : uint32_t {
  PAT_Invalid = 0,
  PAT_BackendOp = 1,
  PAT_Replicate = 2,
  PAT_ProjectMigration = 3,
  PAT_BuildMigration = 4,
  PAT_DevTool = 5,
  PAT_BuildInstallQelVorsk = 6,
  PAT_CreateProject = 7,
};

// The name of a type, or "Unknown PAT enum (<value as signed 32-bit>)".
std::string ProxyAuthorizationTypeToString(uint32_t type);

}  // namespace zq::proxy
