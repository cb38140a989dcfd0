// Builds on their way from a generation database to a proxy: the dump into a build
// folder, the restore from it and the publication of the restored database.

#include <QRegularExpression>
#include <QString>

#include <cstring>
#include <string>
#include <vector>

#include "mavrolet/metadata/BuildProjectId.h"
#include "mavrolet/metadata/ConfCompiler.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/pgdeploy/OpenConnection.h"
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

namespace zq {
namespace deployment {

namespace {

const char kDumpFileName[] = "/data.pg";
const char kPreRestoreScript[] = ":/server/pg_proxy_prerestore.sql";
const char kPostRestoreScript[] = ":/server/pg_proxy_postrestore.sql";
const char* const kBuildSchemas[] = {"Metadata", "Tessaryn"};

bool IsBuildId(const std::string& name) {
  static const QRegularExpression pattern(
      QStringLiteral("\\A\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}\\z"));
  return pattern.match(QString::fromStdString(name)).hasMatch();
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The dump must be whole and hold a build before anything is dropped: a live build
// is never given up for a file that cannot replace it.
bool IsBuildDumpOrLog(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& path) {
  if (!vk::vkDirUtils::FileExistsUtf8(path)) return false;
  vkPgDb::vkPostgreRestore restore;
  std::vector<std::string> entries;
  if (!restore.check(parameters, path, entries)) return false;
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
  if (dropFirst && !dropPgBuildDb(buildParameters)) return false;
  if (!createPgDb(buildParameters)) {
    vk::vkCritical() << "restoreBuild : fail to create the db " << name;
    return false;
  }

  bool restored = runPgScript(buildParameters, kPreRestoreScript);
  if (restored) {
    vkPgDb::vkPostgreRestore restore;
    // A negative count widens to a huge number, which the restore bounds.
    restored = restore.restore(buildParameters, path, static_cast<unsigned long>(restoreCount), false);
    if (!restored) vk::vkCritical() << "postgres restore failled";
  }
  if (restored) restored = runPgScript(buildParameters, kPostRestoreScript);
  if (!restored) dropPgBuildDb(buildParameters);
  return restored;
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
