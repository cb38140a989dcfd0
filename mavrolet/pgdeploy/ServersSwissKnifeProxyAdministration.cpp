// The proxy administration database "MorvantaProxy".

#include "mavrolet/pgdeploy/MarkerSubstitution.h"
#include "mavrolet/pgdeploy/ProxyAdministrationDbName.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace {

// Both scripts run against the new database in this order, ahead of the inserts for the caller's
// settings.
const char kAdministrationScript[] = ":/server/pg_proxy_administration_init.sql";
const char kVersionScript[] = ":/server/pg_proxy_version_init.sql";

// The word goes into the script bare, without the quoting that setting names and values get. The
// pointers are to literals, so the caller frees nothing.
const char* roleWord(bool flag) { return flag ? "true" : "false"; }

// One statement per entry, in the map's (byte-wise) order.
std::string settingsInserts(const std::map<std::string, std::string>& settings) {
  std::string text;
  for (const auto& entry : settings) {
    text += "INSERT INTO \"ProxyAdministration\".\"Settings\" (propname,propvalue) VALUES (" +
            vkPgDb::ToQuottedAndEscapedString(entry.first) + "," + vkPgDb::ToQuottedAndEscapedString(entry.second) +
            ");";
  }
  return text;
}

// Uses the names and ignores the values, so a setting that the map does not name keeps its row.
std::string settingsDeletes(const std::map<std::string, std::string>& settings) {
  std::string text;
  for (const auto& entry : settings) {
    text += "DELETE FROM \"ProxyAdministration\".\"Settings\" WHERE propname=" +
            vkPgDb::ToQuottedAndEscapedString(entry.first) + ";";
  }
  return text;
}

}  // namespace

// Once the database exists, each failing step drops it again before returning false, so that a
// later call does not meet a half-filled one.
bool ServersSwissKnife::createProxyAdministrationDb(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                                    bool isGenerator, bool isStatic, bool isSerivanth,
                                                    const std::map<std::string, std::string>& settings) {
  // Works on a copy, because the caller's parameters keep their own database name.
  vkPgDb::vkPostgreConnectionParameters proxyParameters = parameters;
  proxyParameters.setDatabaseName(kProxyAdministrationDbName);

  // Only a database made by this call gets the script, which begins by dropping
  // the schemas it creates, and only that database is dropped on failure.
  if (!createPgDb(proxyParameters)) {
    vk::vkCritical() << "createProxyAdministrationDb : failed to create the db " << kProxyAdministrationDbName;
    return false;
  }

  std::string script;
  if (!ReadScriptText(kAdministrationScript, script)) {
    vk::vkCritical() << "Failed to open file " << kAdministrationScript;
    dropPgDb(proxyParameters);
    return false;
  }
  // The order of the list decides which marker gets which flag: a generator that is neither static
  // nor Serivanth puts true, false, false for %1, %2, %3.
  script = SubstituteMarkers(script, {roleWord(isGenerator), roleWord(isStatic), roleWord(isSerivanth)});
  if (!runPgCommandes(proxyParameters, script)) {
    dropPgDb(proxyParameters);
    return false;
  }

  if (!runPgScript(proxyParameters, kVersionScript)) {
    vk::vkCritical() << "createProxyAdministrationDb failed to create version";
    dropPgDb(proxyParameters);
    return false;
  }

  // An empty map would give an empty command text, so that step is skipped and counts as success.
  if (!settings.empty() && !runPgCommandes(proxyParameters, settingsInserts(settings))) {
    dropPgDb(proxyParameters);
    return false;
  }
  return true;
}

bool ServersSwissKnife::updateProxyAdministrationDb(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                                    const std::map<std::string, std::string>& settings) {
  // Nothing to change is a success, reported without running a command.
  if (settings.empty()) return true;
  vkPgDb::vkPostgreConnectionParameters proxyParameters = parameters;
  proxyParameters.setDatabaseName(kProxyAdministrationDbName);
  // The deletes must come first, otherwise they would remove the rows just inserted. For a map
  // with the one name "a", the old row of "a" goes, the new one comes, and a setting "b" stays
  // untouched.
  return runPgCommandes(proxyParameters, settingsDeletes(settings) + settingsInserts(settings));
}

}  // namespace deployment
}  // namespace zq
