/*
 * Removes from disk, CouchDB, Elasticsearch and PostgreSQL what the listed builds do not account
 * for. The build list is first turned into two maps; the removers then list what exists and delete
 * the names the maps do not hold. The projects map decides over project databases, the builds map
 * over pools and build folders. The source model step also works in the other direction: it writes
 * a missing-files status to the proxy database for current builds whose pool is gone or
 * incomplete.
 */
#include "torvane/behavior/Cleanup.h"

#include <QDir>
#include <QFileInfo>
#include <list>
#include <vector>

#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "tessaryn/xwGeometryPoolManager.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkDirUtils.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {
namespace behavior {

namespace helpers = vk::http::HttpHelpers;

namespace {

vkPgDb::vkPostgreConnectionParameters withDatabase(const vkPgDb::vkPostgreConnectionParameters& pg,
                                                   const std::string& name) {
  vkPgDb::vkPostgreConnectionParameters copy = pg;
  copy.setDatabaseName(name);
  return copy;
}

// One folder under the pools root, shared by the builds with the same project id and mirror
// version. A single build of another data version sets holdsOlderBuild, which keeps the engine's
// clean-up away from the whole pool.
struct Pool {
  std::list<std::string> buildIds;
  bool holdsOlderBuild = false;
};

// Keeps status updates off builds that are not in the map, already lack their database or have
// another data version. It reads the status held in the map, so updates written during the run do
// not show here.
bool isCurrent(const BuildMap& builds, const std::string& buildId) {
  const auto build = builds.find(buildId);
  return build != builds.end() && build->second.first.status != BS_DbMissing &&
         build->second.second.getBuildVersion() == kCurrentDataVersion;
}

}  // namespace

bool RetrieveCleanupInformationFromBuildList(ProxyDb& db, ProjectDbsStatusMap& projects, BuildMap& builds,
                                             bool dropUnlistedDatabases) {
  std::vector<ProxyDb::BuildStatusContainer> rows;
  if (!db.getBuildStatus(rows, true, std::string(), false, std::string(), std::string())) {
    vk::vkWarning() << "Fail to retrieve build status list";
    return false;
  }
  const vkPgDb::vkPostgreConnectionParameters pg = db.getConnectionParameters();
  zq::deployment::ServersSwissKnife knife;
  for (const ProxyDb::BuildStatusContainer& row : rows) {
    // An unlisted database enters neither map, dropped or not, so CleanUnusedBuildFolder treats a
    // folder of that name as unused. A failed drop is logged and the function still returns true.
    if (row.status == BS_DbNotListed) {
      if (!dropUnlistedDatabases) continue;
      if (knife.dropPgDb(withDatabase(pg, row.buildId))) {
        vk::vkInformation() << "Cleanup => remove database " << row.buildId;
      } else {
        vk::vkWarning() << "Cleanup => fail to remove database " << row.buildId;
      }
      continue;
    }
    xw::xwBuildProperties properties;
    row.extractBuildProperties(properties);
    builds.emplace(row.buildId, std::make_pair(row, properties));
    // A published build whose database is missing (12) is being restored or waits
    // for it: its folder holds the dump and its project the metadata the restored
    // build needs, so both stay.
    projects.emplace(row.projectId, ProjectDbsStatus());
  }
  return true;
}

void CleanupUnusedMetadataDb(const vk::couch::CouchConnectionParameters& couch,
                             const vk::elasticsearch::ESConnectionParameters& es,
                             const vkPgDb::vkPostgreConnectionParameters& pg, const ProjectDbsStatusMap& projects) {
  // A build whose project is not known may belong to any project database.
  if (projects.count(std::string())) {
    vk::vkWarning() << "Cleanup => no project deleted, a listed build has no project id";
    return;
  }
  vk::http::HttpConnection connection{std::vector<std::string>()};
  std::string text;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(connection, couch.toUrl("_all_dbs"), text, result, nullptr)) {
    vk::vkWarning() << "Cleanup => fail to retrieve couch database list";
    return;
  }
  vk::vkVariant::vkVariantListImpl names;
  vk::json::Json2Variant::Convert(text, names);
  zq::deployment::MetadataSwissKnife knife(nullptr, couch, nullptr, es);
  zq::deployment::ServersSwissKnife servers;
  const std::string statusDocument = ProjectStatusDocumentId();
  for (const vk::vkVariant& element : names) {
    const std::string name = element.toString();
    if (name.empty() || name[0] == '_') continue;
    helpers::HttpResult head;
    // Only a database that answers for the project status document is a candidate. A HEAD request
    // that fails for another reason skips it too, so in doubt the database stays.
    if (!helpers::HttpHead(connection, couch.toDocumentUrl(name, statusDocument), head, nullptr)) continue;
    if (projects.count(name)) continue;
    vk::vkInformation() << "Cleanup => delete project " << name;
    // The three deletions do not depend on each other: a failed one is logged and the next still
    // runs.
    if (!knife.deleteESIndex(name)) {
      vk::vkWarning() << "Cleanup => fail to delete elastic search index of project " << name;
    }
    if (!knife.deleteCouchDb(name)) vk::vkWarning() << "Cleanup => fail to delete couchdb of project " << name;
    if (!servers.dropPgDb(withDatabase(pg, name))) {
      vk::vkWarning() << "Cleanup => fail to delete pgdb of project " << name;
    }
  }
}

void CleanUnusedSourceModels(ProxyDb& db, const std::string& poolsRoot, const BuildMap& builds,
                             const vkPgDb::vkPostgreConnectionParameters& pg, bool forcePoolCleanup) {
  std::vector<std::string> names;
  vk::vkDirUtils::GlobFileAndFolderUtf8(poolsRoot, names, nullptr, nullptr, vk::vkDirUtils::kGlobNamesDirectlyUnder);

  std::map<std::string, Pool> pools;
  for (const auto& build : builds) {
    const xw::xwBuildProperties& properties = build.second.second;
    // Builds with the same project id and mirror version meet in one entry: project "p1" and
    // mirror version "7" give the folder name "p1-7".
    Pool& pool = pools[properties.getProjectId() + "-" + properties.getSourceModelMirrorVersion()];
    pool.buildIds.push_back(build.first);
    if (properties.getBuildVersion() != kCurrentDataVersion) pool.holdsOlderBuild = true;
  }

  for (const std::string& name : names) {
    const std::string path = poolsRoot + "/" + name;
    const auto found = pools.find(name);
    if (found == pools.end()) {
      std::string error;
      if (vk::vkDirUtils::ClearFolderUtf8(path, true, &error)) {
        vk::vkInformation() << "Cleanup => remove source model pool " << path;
      } else {
        vk::vkWarning() << "Cleanup => fail to remove source model pool " << path << " " << error;
      }
      continue;
    }
    // Copied because erase() destroys the entry. The erase comes before the skips below, so that
    // pools ends up with just those that have no folder on disk; a pool skipped for an older build
    // or a valid cache must not be taken for a missing one after the loop.
    const Pool pool = found->second;
    pools.erase(found);
    if (pool.holdsOlderBuild) continue;
    xw::xwGeometryPoolManager manager(path);
    if (manager.isCacheValid() && !forcePoolCleanup) continue;
    // A folder that cannot be opened does not prove its files missing, so its builds keep their
    // status.
    if (!manager.openFolder()) {
      vk::vkWarning() << "Cleanup => fail to open source model pool " << path;
      continue;
    }
    std::list<std::string> missing;
    // After an error the ids gathered so far are still handled and the folder is still closed.
    if (!manager.runPoolCleanup(pg, pool.buildIds, missing)) {
      vk::vkWarning() << "Cleanup => error during pool cleanup " << path;
    }
    for (const std::string& buildId : missing) {
      if (isCurrent(builds, buildId)) {
        db.updateBuildStatus(buildId, BS_FileMissing, "source model are missing from pool", std::string());
      }
    }
    manager.closeFolder();
  }

  // What is left had no entry under poolsRoot. A pool may mix data versions, so each build is
  // tested by itself.
  for (const auto& pool : pools) {
    for (const std::string& buildId : pool.second.buildIds) {
      if (isCurrent(builds, buildId)) {
        db.updateBuildStatus(buildId, BS_FileMissing, "source model pool is missing", std::string());
      }
    }
  }
}

void CleanUnusedBuildFolder(const std::string& buildsRoot, const BuildMap& builds) {
  // Links are never followed: a linked folder is not a build's, and removing
  // through it would reach outside the builds root.
  const QFileInfoList folders =
      QDir(QString::fromUtf8(buildsRoot.c_str())).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
  for (const QFileInfo& folder : folders) {
    // The name is cut at its last dot, so "b1.tmp" is compared as "b1" and stays while build b1 is
    // listed. The path for the removal keeps the full name.
    const std::string name = folder.completeBaseName().toUtf8().toStdString();
    if (name == "Cache" || builds.count(name)) continue;
    const std::string path = folder.absoluteFilePath().toUtf8().toStdString();
    std::string error;
    if (vk::vkDirUtils::ClearFolderUtf8(path, true, &error)) {
      vk::vkInformation() << "Cleanup => remove build folder " << path;
    } else {
      vk::vkWarning() << "Cleanup => fail to remove build folder " << path << " " << error;
    }
  }
}

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
