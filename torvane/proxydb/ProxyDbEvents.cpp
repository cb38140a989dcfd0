// The event queue "ProxyAdministration"."Events", the CouchDB registry
// "ProxyAdministration"."CouchDbs" and the design migration of the registered
// databases.

#include <cstdio>

#include "torvane/proxydb/ProxyDb.h"
#include "vkmigration/MigrationManager.h"
#include "vkmigration/MigrationParameters.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"
#include "vksystem/vkBase64.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"

namespace zq {
namespace proxy {

namespace {

using ParamType = vkPgDb::vkPostgreSynchronousBinaryQuery::ParamType;

class File {
 public:
  explicit File(const std::string& path) : mFile(std::fopen(path.c_str(), "rb")) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (mFile) std::fclose(mFile);
  }
  std::FILE* get() const { return mFile; }

 private:
  std::FILE* mFile;
};

// The whole content of the file, unchanged; false when it cannot be opened or read
// (a directory opens but does not read), so that no empty event stands in for it.
bool readWholeFile(const std::string& path, std::string& content) {
  File file(path);
  if (!file.get()) return false;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, got);
  return !std::ferror(file.get());
}

}  // namespace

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
    if (!readWholeFile(vk::vkStringUtils::convertCharset(data, 1, 0), event)) {
      vk::vkCritical() << "Fail to open file " << data;
      return false;
    }
  } else {
    event = data;
  }

  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  query.setStatement("INSERT INTO \"ProxyAdministration\".\"Events\" (eventdata) VALUES ($1)", {ParamType::Text});
  if (query.setParameterValueAsText(1, event) && query.exec()) return true;
  vk::vkCritical() << "Failed to push event " << query.getLastErrorMsg();
  return false;
}

bool ProxyDb::popEvent(std::string& data) {
  data.clear();
  if (!connection) return false;
  // Taken and deleted in one statement; an event another consumer is taking is
  // skipped, so each event goes to exactly one consumer.
  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  if (!query.execSynchronous("DELETE FROM \"ProxyAdministration\".\"Events\" WHERE eventid = (SELECT eventid FROM "
                             "\"ProxyAdministration\".\"Events\" ORDER BY eventid ASC LIMIT 1 FOR UPDATE SKIP "
                             "LOCKED) RETURNING eventdata")) {
    vk::vkCritical() << "Failed to retrieve event " << query.getLastErrorMsg();
    return false;
  }
  if (query.getResult().getRowCount() != 1) return false;
  data = query.getResult().getValueAsText(0, 0);
  return true;
}

bool ProxyDb::registerCouchDbInfo(const std::string& dbName, const std::string& projectId, bool isAssetDb,
                                  bool isDbAvailable, bool isIndexAvailable) {
  if (!connection) return false;
  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  query.setStatement(
      "INSERT INTO \"ProxyAdministration\".\"CouchDbs\" (dbname,projectid,isassetdb,isdbavailable,isindexavailable) "
      "VALUES ($1,$2,$3,$4,$5)",
      {ParamType::Text, ParamType::Text, ParamType::Boolean, ParamType::Boolean, ParamType::Boolean});
  if (query.setParameterValueAsText(1, dbName) && query.setParameterValueAsText(2, projectId) &&
      query.setParameterValueAsBoolean(3, isAssetDb) && query.setParameterValueAsBoolean(4, isDbAvailable) &&
      query.setParameterValueAsBoolean(5, isIndexAvailable) && query.exec())
    return true;
  vk::vkCritical() << "Fail to register couchdb " << query.getLastErrorMsg();
  return false;
}

bool ProxyDb::isCouchDbInfoRegistered(const std::string& dbName) {
  if (!connection) return false;
  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  query.setStatement("SELECT dbname FROM \"ProxyAdministration\".\"CouchDbs\" WHERE dbname=$1", {ParamType::Text});
  if (!query.setParameterValueAsText(1, dbName) || !query.exec()) {
    vk::vkCritical() << "Fail to register couchdb " << query.getLastErrorMsg();
    return false;
  }
  return query.getResult().getRowCount() == 1;
}

bool ProxyDb::updateCouchDbInfo(const std::string& dbName, bool isDbAvailable, bool isIndexAvailable) {
  if (!connection) return false;
  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  query.setStatement(
      "UPDATE \"ProxyAdministration\".\"CouchDbs\" SET isdbavailable=$2, isindexavailable=$3 WHERE dbname=$1",
      {ParamType::Text, ParamType::Boolean, ParamType::Boolean});
  if (query.setParameterValueAsText(1, dbName) && query.setParameterValueAsBoolean(2, isDbAvailable) &&
      query.setParameterValueAsBoolean(3, isIndexAvailable) && query.exec())
    return true;
  vk::vkCritical() << "Fail to update couchdb " << query.getLastErrorMsg();
  return false;
}

bool ProxyDb::unregisterCouchDbInfo(const std::string& dbName) {
  if (!connection) return false;
  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  query.setStatement("DELETE FROM \"ProxyAdministration\".\"CouchDbs\" WHERE dbname=$1", {ParamType::Text});
  if (query.setParameterValueAsText(1, dbName) && query.exec()) return true;
  vk::vkCritical() << "Fail to unregister couchdb " << query.getLastErrorMsg();
  return false;
}

bool ProxyDb::getCouchDbInfoList(std::map<std::string, tProxyCouchDbInfo>& list, bool assetDbs, bool projectDbs) {
  list.clear();
  if (!connection) return false;
  if (!assetDbs && !projectDbs) return false;
  std::string text =
      "SELECT dbname, projectid, isassetdb, isdbavailable, isindexavailable FROM \"ProxyAdministration\".\"CouchDbs\" ";
  if (!projectDbs) {
    text += " WHERE isassetdb";
  } else if (!assetDbs) {
    text += " WHERE not isassetdb";
  }
  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  if (!query.execSynchronous(text)) {
    vk::vkCritical() << "Fail to retrieve asset db list " << query.getLastErrorMsg();
    return false;
  }
  const vkPgDb::vkPostgreResult& result = query.getResult();
  for (int row = 0; row < result.getRowCount(); ++row) {
    tProxyCouchDbInfo info;
    info.dbName = result.getValueAsText(row, 0);
    info.projectId = result.getValueAsText(row, 1);
    info.isAssetDb = result.getValueAsBool(row, 2);
    info.isDbAvailable = result.getValueAsBool(row, 3);
    info.isIndexAvailable = result.getValueAsBool(row, 4);
    list[info.dbName] = info;
  }
  return true;
}

bool ProxyDb::syncProjectsCouchdbs(const std::vector<std::string>& projectIds) {
  if (!connection) return false;
  vkPgDb::vkPostgreSynchronousBinaryQuery query(*connection);
  query.setStatement("DELETE FROM \"ProxyAdministration\".\"CouchDbs\" WHERE projectid NOT IN (SELECT unnest($1))",
                     {ParamType::TextArray});
  if (!query.setParameterValueAsTextArray(1, projectIds) || !query.exec()) {
    vk::vkCritical() << "Failed to sync project couch dbs " << query.getLastErrorMsg();
    return false;
  }
  onModification();
  return true;
}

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
    zq::migration::MigrationParameters database = parameters;
    database.setDatabaseName(info.dbName);
    const int dataGroup = info.isAssetDb ? zq::migration::MigrationManager::AssetDbDesignGroup
                                         : zq::migration::MigrationManager::ProjectDbDesignGroup;
    const int result = manager.migrateDataGroup(dataGroup, database, nullptr);
    if (result != 1 && result != 2) {
      vk::vkCritical() << "Fail to migrate design of " << (info.isAssetDb ? "assetdb " : "projectdb ") << info.dbName;
      return false;
    }
  }
  return true;
}

}  // namespace proxy
}  // namespace zq
