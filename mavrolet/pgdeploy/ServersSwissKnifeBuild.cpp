// Builds on their way from a generation database to a proxy: the dump into a build
// folder, the restore from it and the publication of the restored database.

#include <QRegularExpression>
#include <QString>

#include <string>
#include <vector>

#include "mavrolet/metadata/BuildProjectId.h"
#include "mavrolet/metadata/ConfCompiler.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/pgdeploy/BuildRoleName.h"
#include "mavrolet/pgdeploy/MarkerSubstitution.h"
#include "mavrolet/pgdeploy/OpenConnection.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreDump.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vkpg/vkPostgreRestore.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"
#include "vksystem/vkDirUtils.h"
#include "vksystem/vkIoDeviceDelegable.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace deployment {

namespace {

const char kDumpFileName[] = "/data.pg";
const char kPreRestoreScript[] = ":/server/pg_proxy_prerestore.sql";
const char kPostRestoreScript[] = ":/server/pg_proxy_postrestore.sql";
const char kRestoredRightsQuery[] = ":/server/pg_proxy_restore_rights.sql";
const char kRestoredContentQuery[] = ":/server/pg_proxy_restore_content.sql";
const char kRestoreLoginPrefix[] = "build_restore_";
const char kNextBuildSuffix[] = "_next";
const char* const kBuildSchemas[] = {"Metadata", "Tessaryn"};
// What a build dump may hold in its schemas, as the restore program lists its
// entries. Views pass here so that the post-restore script meets them (one over
// "Confs" makes it fail); they are refused after it, like everything that holds code.
const char* const kBuildEntryKinds[] = {"TABLE",       "TABLE DATA",  "TABLE ATTACH", "DEFAULT",
                                        "SEQUENCE",    "SEQUENCE OWNED BY", "SEQUENCE SET", "CONSTRAINT",
                                        "CHECK CONSTRAINT", "FK CONSTRAINT", "INDEX",   "INDEX ATTACH",
                                        "COMMENT",     "ACL",         "VIEW"};

bool IsBuildId(const std::string& name) {
  static const QRegularExpression pattern(
      QStringLiteral("\\A\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}\\z"));
  return pattern.match(QString::fromStdString(name)).hasMatch();
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// An entry of a build dump: one of the build's schemas itself (with its comment or
// rights), or an entry of a kind a build holds inside one of them.
bool IsBuildEntry(const std::string& entry) {
  for (const char* schema : kBuildSchemas) {
    for (const char* prefix : {"SCHEMA - ", "COMMENT - SCHEMA ", "ACL - SCHEMA "})
      if (StartsWith(entry, std::string(prefix) + schema + " ")) return true;
    for (const char* kind : kBuildEntryKinds)
      if (StartsWith(entry, std::string(kind) + " " + schema + " ")) return true;
  }
  return false;
}

// The dump must be whole and hold a build, and only what a build holds, before
// anything is dropped: a live build is never given up for a file that cannot
// replace it.
bool IsBuildDumpOrLog(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& path) {
  if (!vk::vkDirUtils::FileExistsUtf8(path)) return false;
  vkPgDb::vkPostgreRestore restore;
  std::vector<std::string> entries;
  if (!restore.check(parameters, path, entries)) return false;
  for (const std::string& entry : entries) {
    if (!IsBuildEntry(entry)) {
      vk::vkWarning() << "restoreBuild : a build dump does not hold " << entry;
      return false;
    }
  }
  for (const char* schema : kBuildSchemas) {
    bool listed = false;
    for (const std::string& entry : entries) listed = listed || StartsWith(entry, std::string("SCHEMA - ") + schema + " ");
    if (!listed) {
      vk::vkWarning() << "restoreBuild : the dump lacks the schema " << schema;
      return false;
    }
  }
  return true;
}

// The rows of a check query of the resource bundle run on the build database, each
// naming an object a build may not hold; false, with a critical line, when there are
// some or the query fails.
bool RestoredBuildPassesOrLog(const vkPgDb::vkPostgreConnectionParameters& parameters, const char* script,
                              const std::string& restoreLogin) {
  std::string text;
  if (!ReadScriptText(script, text)) {
    vk::vkCritical() << "Failed to open file " << script;
    return false;
  }
  vkPgDb::vkPostgreConnection connection(parameters);
  if (!OpenConnectionOrLog(connection)) return false;
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  if (!query.execSynchronous(SubstituteMarkers(text, {vkPgDb::ToQuottedAndEscapedString(restoreLogin)}))) {
    vk::vkCritical() << "Sql error : " << query.getLastErrorMsg();
    return false;
  }
  if (query.getResult().getRowCount() == 0) return true;
  std::string objects;
  for (int row = 0; row < query.getResult().getRowCount(); ++row)
    objects += (row ? ", " : "") + query.getResult().getValueAsText(row, 0);
  vk::vkCritical() << "restoreBuild : the dump holds what a build may not: " << objects;
  return false;
}

}  // namespace

bool ServersSwissKnife::createPgDump(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                     const std::string& folder) {
  // A folder that cannot be made shows as a failed dump.
  vk::vkDirUtils::MkpathUtf8(folder);
  const std::string path = folder + kDumpFileName;
  vkPgDb::vkPostgreDump dump;
  if (!dump.dump({"Metadata", "Tessaryn"}, parameters, vk::vkIoDeviceDelegable::DelegableFile, 9, path, true,
                 false)) {
    vk::vkCritical() << "dump of pg schema failed";
    return false;
  }
  if (!vk::vkDirUtils::FileExistsUtf8(path)) {
    vk::vkCritical() << "dump did not create result file !!";
    return false;
  }
  return true;
}

bool ServersSwissKnife::restoreBuild(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                     const std::string& folder, int restoreCount, bool dropFirst) {
  std::string buildFolder = folder;
  while (buildFolder.size() > 1 && buildFolder.back() == '/') buildFolder.pop_back();
  std::string parent, name;
  vk::vkStringUtils::SplitFolderFilename(buildFolder, parent, name);
  // The name decides what is dropped: only a build's own database may be.
  if (!IsBuildId(name)) {
    vk::vkCritical() << "restoreBuild : the folder is not named by a build id " << folder;
    return false;
  }
  vkPgDb::vkPostgreConnectionParameters buildParameters = parameters;
  buildParameters.setDatabaseName(name);

  const std::string path = buildFolder + kDumpFileName;
  if (!IsBuildDumpOrLog(buildParameters, path)) {
    vk::vkCritical() << "restoreBuild : invalid dump file " << path;
    return false;
  }
  // With drop first, the build is made under a name of its own and put in place of
  // the live one only once it is whole: a restore that fails leaves the live build
  // as it was. That name is no build id, so no folder can name it, and it fits the
  // server's names with both role prefixes.
  const std::string made = dropFirst ? name + kNextBuildSuffix : name;
  vkPgDb::vkPostgreConnectionParameters madeParameters = buildParameters;
  madeParameters.setDatabaseName(made);
  // A database of that name can only be left by an earlier restore that stopped.
  if (dropFirst && !dropPgBuildDb(madeParameters)) return false;
  if (!createPgDb(madeParameters)) {
    vk::vkCritical() << "restoreBuild : fail to create the db " << made;
    return false;
  }

  // The dump's own statements (its constraints, defaults and index expressions run
  // while the rows load) run on a login of their own without any right beyond making
  // the build's schemas in this database: a role switch would be no boundary, code
  // in the dump can switch back. The login's random password reaches the restore
  // program like every other, and only its verifier the server.
  const std::string restoreLogin = kRestoreLoginPrefix + made;
  const std::string login = vkPgDb::QuotedIdentifier(restoreLogin);
  vkPgDb::vkPostgreConnectionParameters restoreParameters = madeParameters;
  restoreParameters.setLogin(restoreLogin);
  // 244 random bits; a generator that fails gives a shorter text.
  restoreParameters.setPassword(vk::vkSystemUtils::CreateUuid(false) + vk::vkSystemUtils::CreateUuid(false));
  const bool passwordMade = restoreParameters.getPassword().size() == 72;
  std::string verifier;

  bool restored = runPgScript(madeParameters, kPreRestoreScript);
  if (restored) {
    restored = passwordMade &&
               MakeScramVerifierOrLog(madeParameters, restoreParameters.getPassword(), verifier) &&
               runPgCommandes(madeParameters,
                              "DROP ROLE IF EXISTS " + login + "; CREATE ROLE " + login +
                                  " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS NOINHERIT"
                                  " PASSWORD " + vkPgDb::ToQuottedAndEscapedString(verifier) +
                                  "; GRANT CONNECT, CREATE ON DATABASE " + vkPgDb::QuotedIdentifier(made) + " TO " +
                                  login);
    if (restored) {
      vkPgDb::vkPostgreRestore restore;
      // A negative count widens to a huge number, which the restore bounds.
      restored = restore.restore(restoreParameters, path, static_cast<unsigned long>(restoreCount), false);
    }
    if (!restored) vk::vkCritical() << "postgres restore failled";
  }
  if (restored) restored = RestoredBuildPassesOrLog(madeParameters, kRestoredRightsQuery, restoreLogin);
  // The script touches no restored row; its statements name objects with their
  // schema and find every unqualified name in the system's schema alone.
  if (restored) restored = runPgScript(madeParameters, kPostRestoreScript);
  if (restored) restored = RestoredBuildPassesOrLog(madeParameters, kRestoredContentQuery, restoreLogin);
  // What the login made becomes the database owner's, as if restored by it.
  if (restored)
    restored = runPgCommandes(madeParameters, "SET search_path = pg_catalog, pg_temp; REASSIGN OWNED BY " + login +
                                                  " TO CURRENT_USER; DROP OWNED BY " + login + "; DROP ROLE " +
                                                  login);
  vkPgDb::vkPostgreConnectionParameters maintenance = buildParameters;
  maintenance.setDatabaseName("postgres");
  if (!restored) {
    dropPgBuildDb(madeParameters);
    // Owns nothing once the database is gone.
    runPgCommandes(maintenance, "DROP ROLE IF EXISTS " + login);
    return false;
  }
  if (!dropFirst) return true;

  // The live build and its role give way to the new ones. A drop that fails leaves
  // the live build; a rename that fails leaves the whole new one under its own name.
  if (!dropPgBuildDb(buildParameters)) {
    dropPgBuildDb(madeParameters);
    return false;
  }
  if (!runPgCommandes(maintenance, "ALTER DATABASE " + vkPgDb::QuotedIdentifier(made) + " RENAME TO " +
                                       vkPgDb::QuotedIdentifier(name)) ||
      !runPgCommandes(maintenance, "ALTER ROLE " + vkPgDb::QuotedIdentifier(BuildRoleName(made)) +
                                       " RENAME TO " + vkPgDb::QuotedIdentifier(BuildRoleName(name)))) {
    vk::vkCritical() << "restoreBuild : fail to put the db " << made << " in place of " << name;
    return false;
  }
  return true;
}

bool ServersSwissKnife::publishBuild(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                     const std::string& indexName, unsigned short esPort,
                                     const vk::couch::CouchConnectionParameters& couchParameters,
                                     std::string& buildComment) {
  buildComment.clear();

  std::string projectId;
  bool found;
  {
    // Closed again before CouchDB is asked, whatever the outcome.
    vkPgDb::vkPostgreConnection connection(parameters);
    if (!OpenConnectionOrLog(connection)) return false;
    found = ReadBuildProjectId(connection, projectId);
  }
  if (!found) {
    vk::vkCritical() << "Failed to retrieve projectid";
    return false;
  }

  // A conf list that cannot be read publishes the build without confs.
  std::vector<vk::vkVariant::vkVariantMapImpl> confs;
  {
    MetadataSwissKnife knife(nullptr, couchParameters, nullptr, vk::elasticsearch::ESConnectionParameters());
    knife.getConfs(projectId, confs, false);
  }

  vkPgDb::vkPostgreConnection connection(parameters);
  if (!OpenConnectionOrLog(connection)) return false;
  {
    vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
    // std::to_string writes plain digits whatever the locale.
    if (!query.execSynchronous("SELECT \"Metadata\".createForeignDataWrapper(" +
                               vkPgDb::ToQuottedAndEscapedString(indexName) + "," + std::to_string(esPort) +
                               "::int2);")) {
      vk::vkCritical() << "Sql error : " << query.getLastErrorMsg();
      return false;
    }
  }

  for (const vk::vkVariant::vkVariantMapImpl& conf : confs) {
    if (!createOrUpdateConf(connection, "Metadata", conf, true, true)) {
      vk::vkWarning() << "publishBuild : conf not stored " << conf.value<std::string>("_id", "");
    }
  }

  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  if (!query.execSynchronous("SELECT \"Metadata\".generateDbComment();")) {
    vk::vkCritical() << "Sql error : " << query.getLastErrorMsg();
    return false;
  }
  if (query.getResult().getRowCount() != 1) {
    vk::vkCritical() << "generateDbComment invalid result";
    return false;
  }
  buildComment = query.getResult().getValueAsText(0, 0);
  return true;
}

}  // namespace deployment
}  // namespace zq
