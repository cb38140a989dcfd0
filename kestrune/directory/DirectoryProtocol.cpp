/*
 * Decodes the bodies of Directory messages and gives result codes and authorization types
 * printable names. The readers are stacked: readDirectoryResult calls readErrorCode and then
 * readString, and both of those rest on readUInt32. The two lower readers only report how many
 * bytes they took, while the two upper ones move the caller's pointer and length, so successive
 * fields can be read by calling them in a row. Nothing is kept between calls.
 */
#include "kestrune/directory/DirectoryProtocol.h"

namespace zq::client {

namespace {
// Codes above this one never come from the wire as themselves.
constexpr uint32_t kLastWireCode = 60;
}  // namespace

std::string DirectoryErrorCodeToString(uint32_t code) {
  switch (code) {
    case EC_Ok: return "EC_Ok";
    case EC_Irrelevant: return "EC_Irrelevant";
    case EC_UnInitialized: return "EC_UnInitialized";
    case EC_UnknownError: return "EC_UnknownError";
    case EC_ServerCriticalInternalError: return "EC_ServerCriticalInternalError";
    case EC_ClientCriticalInternalError: return "EC_ClientCriticalInternalError";
    case EC_PgDbConnectionLost: return "EC_PgDbConnectionLost";
    case EC_UserNotLoggedOnThisDb: return "EC_UserNotLoggedOnThisDb";
    case EC_CantFindDb: return "EC_CantFindDb";
    case EC_CantFindUser: return "EC_CantFindUser";
    case EC_CantFindProxy: return "EC_CantFindProxy";
    case EC_LoginMissmatch: return "EC_LoginMissmatch";
    case EC_LoginExpired: return "EC_LoginExpired";
    case EC_UserNotAllowedToConnect: return "EC_UserNotAllowedToConnect";
    case EC_FailToOpenPgConnectionWithProxy: return "EC_FailToOpenPgConnectionWithProxy";
    case EC_FailToOpenCdbConnectionWithProxy: return "EC_FailToOpenCdbConnectionWithProxy";
    case EC_InvalidLogin: return "EC_InvalidLogin";
    case EC_InvalidPassword: return "EC_InvalidPassword";
    case EC_NoDbForThisUser: return "EC_NoDbForThisUser";
    case EC_DisconnectRequested: return "EC_DisconnectRequested";
    case EC_InvalidProxyAddress: return "EC_InvalidProxyAddress";
    case EC_ProjectVersionInvalid: return "EC_ProjectVersionInvalid";
    case EC_ProxyInvalidSource: return "EC_ProxyInvalidSource";
    case EC_ProxyIsNotAllowedToReplicate: return "EC_ProxyIsNotAllowedToReplicate";
    case EC_ProxyIsNotAllowedToBuild: return "EC_ProxyIsNotAllowedToBuild";
    case EC_ConnectError: return "EC_ConnectError";
    case EC_InvalidHostName: return "EC_InvalidHostName";
    case EC_ConnectTimeout: return "EC_ConnectTimeout";
    case EC_NeedSoftwareUpdate: return "EC_NeedSoftwareUpdate";
    case EC_ProxyAuthorizationInvalidParameters: return "EC_ProxyAuthorizationInvalidParameters";
    case EC_ProxyAuthorizationRefused: return "EC_ProxyAuthorizationRefused";
    case EC_ProxyAuthorizationDelayed: return "EC_ProxyAuthorizationDelayed";
    case EC_UserMustUpdatePassword: return "EC_UserMustUpdatePassword";
    case EC_UpdatePasswordInvalidOldPassword: return "EC_UpdatePasswordInvalidOldPassword";
    case EC_MaxErrorCode: return "EC_MaxErrorCode";
    // The cast makes large values print as negative numbers: 4294967295 gives "Invalid enum (-1)",
    // while the unassigned 9 gives "Invalid enum (9)".
    default: return "Invalid enum (" + std::to_string(static_cast<int32_t>(code)) + ")";
  }
}

uint32_t readUInt32(const uint8_t* data, uint32_t length, uint32_t& out) {
  if (length < 4) return 0;
  // Most significant byte first, so 00 00 01 02 reads as 258. Each byte is widened before its
  // shift because a plain uint8_t would be promoted to signed int, and 0x80 or more shifted by 24
  // would reach the sign bit.
  out = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | uint32_t(data[3]);
  return 4;
}

uint32_t readString(const uint8_t* data, uint32_t length, std::string& out) {
  uint32_t count = 0;
  if (!readUInt32(data, length, count)) return 0;
  // The subtraction cannot wrap, since readUInt32 has proved length is at least 4. Testing count +
  // 4 against length could: a count of 4294967295 would wrap to 3 and pass.
  if (count > length - 4) return 0;
  out.assign(reinterpret_cast<const char*>(data + 4), count);
  // An empty string still returns 4, which keeps it distinct from the 0 of a failure.
  return 4 + count;
}

bool readErrorCode(uint32_t& code, const uint8_t*& data, uint32_t& length) {
  uint32_t value = 0;
  const uint32_t used = readUInt32(data, length, value);
  if (!used) return false;
  data += used;
  length -= used;
  // 60 passes through and 61 becomes 5. Unnamed values within the range, such as 9, are kept as
  // they came.
  code = value > kLastWireCode ? uint32_t(EC_ClientCriticalInternalError) : value;
  return true;
}

bool readDirectoryResult(DirectoryResult& result, const uint8_t*& data, uint32_t& length) {
  // Work on copies, because readErrorCode advances what it is given; if the message then does not
  // fit, the caller's pointer and length still stand at the code.
  const uint8_t* at = data;
  uint32_t left = length;
  uint32_t code = 0;
  if (!readErrorCode(code, at, left)) return false;
  std::string message;
  const uint32_t used = readString(at, left, message);
  if (!used) return false;
  data = at + used;
  length = left - used;
  result = DirectoryResult(code, message);
  return true;
}

}  // namespace zq::client

namespace zq::proxy {

std::string ProxyAuthorizationTypeToString(uint32_t type) {
  switch (type) {
    case PAT_Invalid: return "PAT_Invalid";
    case PAT_BackendOp: return "PAT_BackendOp";
    case PAT_Replicate: return "PAT_Replicate";
    case PAT_ProjectMigration: return "PAT_ProjectMigration";
    case PAT_BuildMigration: return "PAT_BuildMigration";
    case PAT_DevTool: return "PAT_DevTool";
    case PAT_BuildInstallQelVorsk: return "PAT_BuildInstallQelVorsk";
    case PAT_CreateProject: return "PAT_CreateProject";
    default: return "Unknown PAT enum (" + std::to_string(static_cast<int32_t>(type)) + ")";
  }
}

}  // namespace zq::proxy
