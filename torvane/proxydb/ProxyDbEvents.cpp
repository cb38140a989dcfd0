// The event queue "ProxyAdministration"."Events", the CouchDB registry
// "ProxyAdministration"."CouchDbs" and the design migration of the registered
// databases.

#include "torvane/proxydb/ProxyDb.h"
#include "vkmigration/MigrationManager.h"
#include "vkmigration/MigrationParameters.h"
#include "vksystem/vkBase64.h"
#include "vksystem/vkFile.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"

namespace zq {
namespace proxy {

namespace {

using P = vkPgDb::vkPostgreParameter;

}  // namespace

// Brings the payload into its stored form first, then inserts it with one statement. Base64 text
// is decoded, for EventDataFile data is a path whose whole content becomes the event, and any
// other type is stored as given. A failed decode, read or insert is logged and gives false; a
// missing connection gives false without a log line.
bool ProxyDb::pushEvent(const std::string& data, EventDataType type) {
  if (!connection) return false;
  std::string event;
  if (type == EventDataBase64) {
    // An undecodable text would otherwise be queued as an empty event.
    if (!vk::base64Decode(data, event)) {
      vk::vkCritical() << "Failed to push event " << "invalid base64";
      return false;
    }
  } else if (type == EventDataFile) {
    // The path is charset converted before it is opened, while the log line below prints it as the
    // caller passed it.
    if (!vk::ReadWholeFile(vk::vkStringUtils::convertCharset(data, 1, 0), event)) {
      vk::vkCritical() << "Fail to open file " << data;
      return false;
    }
  } else {
    event = data;
  }

  const vkPgDb::vkPostgreStatementResult run =
      execStatement("INSERT INTO \"ProxyAdministration\".\"Events\" (eventdata) VALUES ($1)", {P::Text(event)});
  if (run) return true;
  vk::vkCritical() << "Failed to push event " << run.error;
  return false;
}

// False means either an empty queue or a failure, and only a failed statement is logged. An event
// with empty text gives true and leaves data empty, so callers must test the return value and not
// data. The row is deleted by the pop itself, so an event whose handling fails afterwards has to
// be pushed again.
bool ProxyDb::popEvent(std::string& data) {
  data.clear();
  if (!connection) return false;
  // Taken and deleted in one statement; an event another consumer is taking is
  // skipped, so each event goes to exactly one consumer.
  const vkPgDb::vkPostgreStatementResult run =
      execStatement("DELETE FROM \"ProxyAdministration\".\"Events\" WHERE eventid = (SELECT eventid FROM "
                    "\"ProxyAdministration\".\"Events\" ORDER BY eventid ASC LIMIT 1 FOR UPDATE SKIP "
                    "LOCKED) RETURNING eventdata");
  if (!run) {
    vk::vkCritical() << "Failed to retrieve event " << run.error;
    return false;
  }
  // No row is the normal idle case: the table is empty or the remaining rows are locked by other
  // consumers.
  if (run.rows.getRowCount() != 1) return false;
  data = run.rows.getValueAsText(0, 0);
  return true;
}

// A plain INSERT without a conflict clause, so it does not refresh an existing row. The two
// availability flags can be changed later through updateCouchDbInfo, which leaves projectid and
// isassetdb as written here.
bool ProxyDb::registerCouchDbInfo(const std::string& dbName, const std::string& projectId, bool isAssetDb,
                                  bool isDbAvailable, bool isIndexAvailable) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "INSERT INTO \"ProxyAdministration\".\"CouchDbs\" (dbname,projectid,isassetdb,isdbavailable,isindexavailable) "
      "VALUES ($1,$2,$3,$4,$5)",
      {P::Text(dbName), P::Text(projectId), P::Boolean(isAssetDb), P::Boolean(isDbAvailable),
       P::Boolean(isIndexAvailable)});
  if (run) return true;
  vk::vkCritical() << "Fail to register couchdb " << run.error;
  return false;
}

// False also covers a missing connection and a failed query, so it does not prove that the name is
// absent.
bool ProxyDb::isCouchDbInfoRegistered(const std::string& dbName) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run =
      execStatement("SELECT dbname FROM \"ProxyAdministration\".\"CouchDbs\" WHERE dbname=$1", {P::Text(dbName)});
  if (!run) {
    vk::vkCritical() << "Fail to register couchdb " << run.error;
    return false;
  }
  return run.rows.getRowCount() == 1;
}

// An UPDATE that matches no row still succeeds, so true does not prove that dbName is registered.
bool ProxyDb::updateCouchDbInfo(const std::string& dbName, bool isDbAvailable, bool isIndexAvailable) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "UPDATE \"ProxyAdministration\".\"CouchDbs\" SET isdbavailable=$2, isindexavailable=$3 WHERE dbname=$1",
      {P::Text(dbName), P::Boolean(isDbAvailable), P::Boolean(isIndexAvailable)});
  if (run) return true;
  vk::vkCritical() << "Fail to update couchdb " << run.error;
  return false;
}

// Removing a name that is not registered also gives true, which makes repeated calls harmless.
bool ProxyDb::unregisterCouchDbInfo(const std::string& dbName) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run =
      execStatement("DELETE FROM \"ProxyAdministration\".\"CouchDbs\" WHERE dbname=$1", {P::Text(dbName)});
  if (run) return true;
  vk::vkCritical() << "Fail to unregister couchdb " << run.error;
  return false;
}

// The list is emptied before the first check, so after false it holds no entries of an earlier
// call. Asking for neither kind is refused without a query.
bool ProxyDb::getCouchDbInfoList(std::map<std::string, tProxyCouchDbInfo>& list, bool assetDbs, bool projectDbs) {
  list.clear();
  if (!connection) return false;
  if (!assetDbs && !projectDbs) return false;
  std::string text =
      "SELECT dbname, projectid, isassetdb, isdbavailable, isindexavailable FROM \"ProxyAdministration\".\"CouchDbs\" ";
  // Both flags false has already returned, so a missing projectDbs means that only asset databases
  // are wanted. With both flags true no condition is added.
  if (!projectDbs) {
    text += " WHERE isassetdb";
  } else if (!assetDbs) {
    text += " WHERE not isassetdb";
  }
  const vkPgDb::vkPostgreStatementResult run = execStatement(text);
  if (!run) {
    vk::vkCritical() << "Fail to retrieve asset db list " << run.error;
    return false;
  }
  const vkPgDb::vkPostgreResult& result = run.rows;
  for (int row = 0; row < result.getRowCount(); ++row) {
    tProxyCouchDbInfo info;
    info.dbName = result.getValueAsText(row, 0);
    info.projectId = result.getValueAsText(row, 1);
    info.isAssetDb = result.getValueAsBool(row, 2);
    info.isDbAvailable = result.getValueAsBool(row, 3);
    info.isIndexAvailable = result.getValueAsBool(row, 4);
    // Keyed by database name, so callers iterate in name order whatever order the rows arrive in.
    list[info.dbName] = info;
  }
  return true;
}

// Keeps the registry rows of the given projects and deletes the others: with rows for A, B and C
// and the ids A and C, the rows of B go. The filter looks at projectid alone, so asset rows are
// treated like project rows. With an empty array NOT IN holds for every row, and the whole
// registry is emptied.
bool ProxyDb::syncProjectsCouchdbs(const std::vector<std::string>& projectIds) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "DELETE FROM \"ProxyAdministration\".\"CouchDbs\" WHERE projectid NOT IN (SELECT unnest($1))",
      {P::TextArray(projectIds)});
  if (!run) {
    vk::vkCritical() << "Failed to sync project couch dbs " << run.error;
    return false;
  }
  // Reached after every successful delete, even one that matched no row.
  onModification();
  return true;
}

// Reads the registry through a ProxyDb of its own, opened from the given parameters, and migrates
// the databases one after another in name order. The first failure ends the run: databases before
// it stay migrated, later ones are not touched. An empty registry gives true.
bool ProxyDb::MigrateDesignOfCouchDbs(zq::migration::MigrationManager& manager,
                                      const zq::migration::MigrationParameters& parameters) {
  ProxyDb proxy(parameters.getPgConnectionParameters(), MorvantaProxies());
  if (!proxy.openProxyConnection()) return false;
  std::map<std::string, tProxyCouchDbInfo> list;
  if (!proxy.getCouchDbInfoList(list, true, true)) {
    vk::vkCritical() << "Fail to retrieve asset and project db list";
    return false;
  }
  for (const auto& entry : list) {
    const tProxyCouchDbInfo& info = entry.second;
    // A fresh copy for each database, so that only the name differs and the other settings stay
    // those of the caller.
    zq::migration::MigrationParameters database = parameters;
    database.setDatabaseName(info.dbName);
    const int dataGroup = info.isAssetDb ? zq::migration::MigrationManager::AssetDbDesignGroup
                                         : zq::migration::MigrationManager::ProjectDbDesignGroup;
    const int result = manager.migrateDataGroup(dataGroup, database, nullptr);
    // Both 1 and 2 let the loop go on; any other result ends it.
    if (result != 1 && result != 2) {
      vk::vkCritical() << "Fail to migrate design of " << (info.isAssetDb ? "assetdb " : "projectdb ") << info.dbName;
      return false;
    }
  }
  return true;
}

}  // namespace proxy
}  // namespace zq
