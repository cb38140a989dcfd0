// The directory address of the proxy ("ProxyAdministration"."DirectoryUrl") and the
// printable form of service events.

#include <cmath>
#include <string>

#include "kestrune/proxydb/ProxyDbExtended.h"
#include "torvane/proxydb/ProxyDbNotification.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace proxy {

namespace {

// Top-level keys of a service event whose values may be printed. Adding a key exposes its whole
// value, nested members included; a key not listed here is masked.
const char* const kServiceEventWhitelist[] = {
    "type",      "proxies",     "filename",   "filepath",   "buildid",        "directoryfrontendlogin", "forcebuild",
    "projectid", "removebuilds", "allunused", "projectids", "projectcomment", "compressionlvl",         "unit",
};

// The match is exact and case-sensitive, so "Type" is masked although "type" is listed.
bool whitelisted(const std::string& key) {
  for (const char* name : kServiceEventWhitelist)
    if (key == name) return true;
  return false;
}

}  // namespace

// Evaluated by the server inside the statement, so the address is the one the server sees for this
// very session. Over a local socket client_addr is NULL, which makes the whole concatenation NULL,
// and COALESCE turns that into the empty address.
std::string ProxyDbExtended::directoryAddressExpression() const {
  return "COALESCE((SELECT host(client_addr) || ':" + std::to_string(directoryPort) +
         "' FROM pg_stat_activity WHERE pid = pg_backend_pid()),'')";
}

bool ProxyDbExtended::setDirectoryUrlForProxy(uint64_t proxyId, uint32_t validityMinutes) {
  if (!connection) return false;
  const std::string validity = SecToPgInterval(uint32_t(validityMinutes * 60u));
  // One DO block is one statement, so the DELETE and INSERT take effect together or not at all. On
  // an empty table lRecord holds NULLs; the IS NULL test is needed because != against NULL is not
  // true and would lead to the UPDATE of a missing row. With id 7 stored and the same address, a
  // call with 7 only moves validuntil, while one with 8 replaces the row.
  const std::string block =
      "DO\n"
      "LANGUAGE plpgsql\n"
      "$$\n"
      "DECLARE\n"
      "lRecord RECORD;\n"
      "lNewUrl TEXT;\n"
      "lNewProxyId BIGINT;\n"
      "BEGIN\n"
      "lNewUrl = " + directoryAddressExpression() + ";\n"
      "lNewProxyId = " + std::to_string(proxyId) + ";\n"
      "SELECT directoryurl,proxyid FROM \"ProxyAdministration\".\"DirectoryUrl\" INTO lRecord;\n"
      "IF (lRecord.directoryurl IS NULL) OR (lRecord.directoryurl != lNewUrl) OR (lRecord.proxyid != lNewProxyId) THEN\n"
      "DELETE FROM \"ProxyAdministration\".\"DirectoryUrl\";\n"
      "INSERT INTO \"ProxyAdministration\".\"DirectoryUrl\" (directoryurl, proxyid, validuntil) VALUES "
      "(lNewUrl,lNewProxyId,now() + " + validity + ");\n"
      "ELSE\n"
      "UPDATE \"ProxyAdministration\".\"DirectoryUrl\" SET validuntil = now() + " + validity +
      " WHERE directoryurl=lNewUrl AND proxyid=lNewProxyId;\n"
      "END IF;\n"
      "END;$$;\n";
  return bool(execStatement(block));
}

bool ProxyDbExtended::clearDirectoryUrlForProxy() {
  if (!connection) return false;
  // The address is worked out anew here, so the row is found only from a session with the same
  // client address and directory port as the one that recorded it.
  return bool(execStatement("DELETE FROM \"ProxyAdministration\".\"DirectoryUrl\" WHERE directoryurl=" +
                            directoryAddressExpression() + ";"));
}

bool ProxyDbExtended::getDirectoryUrlForProxy(std::string& url, uint64_t* proxyId) {
  url.clear();
  if (proxyId) *proxyId = 0;
  // The flag test comes first on every call: it consumes the bit.
  const bool notified = isNotificationFlagSet(DirectoryUrlAdded);
  const bool expired = vk::vkSystemUtils::GetTimeBaseMs() >= cachedValidUntilMs;
  if (!notified && !expired && !cachedDirectoryUrl.empty() && cachedProxyId != 0) {
    url = cachedDirectoryUrl;
    if (proxyId) *proxyId = cachedProxyId;
    return true;
  }

  // Emptied before the query, so that after a failed read the pair is incomplete and the next call
  // asks the database again.
  cachedDirectoryUrl.clear();
  cachedProxyId = 0;
  cachedValidUntilMs = 0;
  if (!connection) return false;
  // The row's remaining validity comes along, so that the cached pair is given up
  // when the row expires even if no notification says so.
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT directoryurl, proxyid, EXTRACT(EPOCH FROM (validuntil - now()))::float8 FROM "
      "\"ProxyAdministration\".\"DirectoryUrl\" WHERE validuntil > now();");
  if (!run || run.rows.getRowCount() != 1) return false;
  const double remainingSeconds = std::strtod(run.rows.getValueAsText(0, 2).c_str(), nullptr);
  cachedDirectoryUrl = run.rows.getValueAsText(0, 0);
  cachedProxyId = uint64_t(run.rows.getValueAsInt64(0, 1));
  // Kept as a deadline on the monotonic clock, so that changes of the local wall clock do not
  // matter. Fractions are rounded down: 12.3456 seconds left gives 12345 ms.
  cachedValidUntilMs = vk::vkSystemUtils::GetTimeBaseMs() + int64_t(std::floor(remainingSeconds * 1000.0));
  url = cachedDirectoryUrl;
  if (proxyId) *proxyId = cachedProxyId;
  // The outputs are already set here: a row with an empty address and id 7 gives false with
  // *proxyId 7. Such a pair is not served from the cache either, so each later call reads the row
  // again.
  return !cachedDirectoryUrl.empty() && cachedProxyId != 0;
}

bool ProxyDbExtended::getDirectoryInfoJsonForProxy(std::string& json) {
  json.clear();
  std::string url;
  uint64_t proxyId = 0;
  if (!getDirectoryUrlForProxy(url, &proxyId)) return false;
  return DirectoryInfoToJson(url, proxyId, json);
}

bool ProxyDbExtended::DirectoryInfoToJson(const std::string& url, uint64_t proxyId, std::string& json) {
  vk::vkVariant::vkVariantMapImpl info;
  info["directoryurl"] = vk::vkVariant(url);
  // The id travels as a 64-bit integer, as the column holds it.
  info["proxyid"] = vk::vkVariant(static_cast<long long>(proxyId));
  return vk::json::Json2Variant::Convert(info, json, false);
}

// Extra members are ignored. The outputs are filled only once both members are found, so one alone
// leaves them empty and 0. An address that is no string is taken in its text form.
bool ProxyDbExtended::DirectoryInfoFromJson(std::string& url, uint64_t& proxyId, const std::string& json) {
  url.clear();
  proxyId = 0;
  vk::vkVariant::vkVariantMapImpl info;
  if (!vk::json::Json2Variant::Convert(json.data(), json.size(), info)) return false;
  const auto address = info.find("directoryurl");
  const auto id = info.find("proxyid");
  if (address == info.end() || id == info.end()) return false;
  url = address->second.isString() ? address->second.asString() : address->second.toString();
  proxyId = uint64_t(id->second.toInteger());
  return true;
}

// Works on a copy, so the event itself stays intact for sending. Masked keys remain visible: a
// member "password" prints as "password":"****".
std::string ProxyDbExtended::ServiceEventToPrintableString(const vk::vkVariant::vkVariantMapImpl& event) {
  vk::vkVariant::vkVariantMapImpl printable;
  for (const auto& member : event)
    printable[member.first] = whitelisted(member.first) ? member.second : vk::vkVariant("****");
  std::string text;
  vk::json::Json2Variant::Convert(printable, text, false);
  return text;
}

}  // namespace proxy
}  // namespace zq
