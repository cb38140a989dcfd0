/*
 * Removes the proxy's stored data: the PostgreSQL databases of builds and projects, the projects'
 * Elasticsearch indexes and CouchDB databases, the working folder and, last, the administration
 * database. The build list read from that database names what to drop, so failing to open or read
 * it returns false with nothing removed. After that, a failed step is logged and makes the result
 * false, but the remaining steps still run.
 */
#include <memory>
#include <set>
#include <vector>

#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/pgdeploy/ProxyAdministrationDbName.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "torvane/behavior/Cleanup.h"
#include "vksystem/vkDirUtils.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {
namespace behavior {

bool UninstallProxyServiceData(const vkPgDb::vkPostgreConnectionParameters& pg,
                               const vk::couch::CouchConnectionParameters& couch,
                               const vk::elasticsearch::ESConnectionParameters& es, const std::string& workingFolder) {
  zq::deployment::MetadataSwissKnife knife(nullptr, couch, nullptr, es);
  zq::deployment::ServersSwissKnife servers;
  // Changes the database name on a copy, so the caller's parameters serve every drop.
  auto withDatabase = [&pg](const std::string& name) {
    vkPgDb::vkPostgreConnectionParameters copy = pg;
    copy.setDatabaseName(name);
    return copy;
  };

  // Declared outside the block because the list must outlive the connection it is read through.
  std::vector<ProxyDb::BuildStatusContainer> builds;
  {
    // Closed before anything is dropped, "MorvantaProxy" last of all.
    ProxyDb db(pg, ProxyDb::AllProxies());
    if (!db.openProxyConnection()) {
      vk::vkWarning() << "UninstallProxyServiceData could not open service db";
      return false;
    }
    if (!db.getBuildStatus(builds, false, std::string(), false, std::string(), std::string())) {
      vk::vkWarning() << "UninstallProxyServiceData fail to get list of builds";
      return false;
    }
  }
  // Without the build list nothing can be accounted for: the administration
  // database, the only record of what the proxy stored, stays with everything else.

  bool result = true;
  // Several builds may share a project, and the set keeps it once: builds b1 and b2 of p1 mean two
  // build databases but a single round for p1 below.
  std::set<std::string> projects;
  for (const ProxyDb::BuildStatusContainer& build : builds) {
    // Rows of unlisted databases carry no project; an empty name is no project.
    if (!build.projectId.empty()) projects.insert(build.projectId);
    if (!servers.dropPgDb(withDatabase(build.buildId))) {
      vk::vkWarning() << "Fail to drop pg db of build " << build.buildId;
      result = false;
    }
  }
  // Needs the complete set, hence a second loop; each of the three stores is tried even if another
  // fails.
  for (const std::string& project : projects) {
    if (!knife.deleteESIndex(project)) {
      vk::vkWarning() << "Fail to remove ES index of project " << project;
      result = false;
    }
    if (!knife.deleteCouchDb(project)) {
      vk::vkWarning() << "Fail to remove Couch db of project " << project;
      result = false;
    }
    if (!servers.dropPgDb(withDatabase(project))) {
      vk::vkWarning() << "Fail to remove Pg db of project " << project;
      result = false;
    }
  }
  if (!vk::vkDirUtils::ClearFolderUtf8(workingFolder, false, nullptr)) {
    vk::vkWarning() << "Fail to remove working folder " << workingFolder;
    result = false;
  }
  if (!servers.dropPgDb(withDatabase(zq::deployment::kProxyAdministrationDbName))) {
    vk::vkWarning() << "Fail to remove MorvantaProxy db";
    result = false;
  }
  return result;
}

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
