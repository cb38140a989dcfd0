// The daemon information row ("DaemonInfo"): the heartbeat of the proxy's daemon and
// the object's copy of the row.

#include <string>

#include "kestrune/proxydb/ProxyDbExtended.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vkpg/vkPostgreStatement.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace proxy {

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

std::string levelText(int32_t level) { return std::to_string(level); }

}  // namespace

// Ownership rests on the process UUID stored in the row: whichever daemon created the row last
// owns it, and an earlier one learns of its loss through isOwner at its next heartbeat. Without
// `changed` the preliminary SELECT is skipped and the UPDATE alone decides ownership.
bool ProxyDbExtended::UpdateDaemonInfo(vkPgDb::vkPostgreConnection& connection, const std::string& schema,
                                       const Columns& columns, std::string& uuid, bool stopping, bool create,
                                       bool& isOwner, bool* changed, int32_t level) {
  isOwner = true;
  if (changed) *changed = true;
  const std::string table = vkPgDb::QuotedIdentifier(schema) + ".\"DaemonInfo\"";
  const std::string quotedUuid = vkPgDb::ToQuottedAndEscapedString(uuid);

  if (create) {
    const vkPgDb::vkPostgreStatementResult previous =
        vkPgDb::ExecStatement(connection, "SELECT logerrorlevel FROM " + table);
    // A failed query or a missing row counts as level 0, so a first creation on an empty table
    // goes on normally.
    const int32_t stored = previous && previous.rows.getRowCount() == 1 ? previous.rows.getValueAsInt32(0, 0) : 0;
    // The level outlives a daemon restart: stored 3 with level 2 writes 3, with level 4 writes 4,
    // and with level -1 writes 0.
    const std::string newLevel = level < 0 ? "0" : levelText(level > stored ? level : stored);
    std::string names, values;
    for (const auto& column : columns) {
      names += "," + vkPgDb::QuotedIdentifier(column.first);
      values += "," + vkPgDb::ToQuottedAndEscapedString(column.second);
    }
    // The old row goes first, whoever owned it, so that the table keeps the single row that the
    // SELECT below and syncDaemonInfos insist on.
    const bool ok = bool(vkPgDb::ExecStatement(
        connection, "DELETE FROM " + table + ";INSERT INTO " + table +
                        " (starttick,lasttick,daemonprocessuuid,logerrorlevel" + names + ") VALUES (now(),now()," +
                        quotedUuid + "," + newLevel + values + ");"));
    // An empty UUID makes the next updateDaemonInfo call take the creation path again, instead of
    // refreshing a row that was not written.
    if (!ok) uuid.clear();
    return ok;
  }

  if (changed) {
    // The first column tells whether the row is ours, the second whether every value to be written
    // is already stored. The level comparison holds unless the new level is higher: stored 3 with
    // level 2 compares 3 with 3, no change; level 4 compares 3 with 4, a change. The tick is left
    // out, so a plain heartbeat does not count as a change.
    std::string query = "SELECT daemonprocessuuid=" + quotedUuid + " , " +
                        (level < 0 ? std::string("logerrorlevel = 0")
                                   : "logerrorlevel = GREATEST(logerrorlevel, " + levelText(level) + ")");
    for (const auto& column : columns)
      query += " AND " + vkPgDb::QuotedIdentifier(column.first) + "=" + vkPgDb::ToQuottedAndEscapedString(column.second);
    query += " FROM " + table + ";";
    const vkPgDb::vkPostgreStatementResult owner = vkPgDb::ExecStatement(connection, query);
    if (!owner || owner.rows.getRowCount() != 1 || !owner.rows.getValueAsBool(0, 0)) {
      isOwner = false;
      *changed = false;
      // Losing the row is not an error: a query that ran gives true with isOwner false, and only a
      // failed one gives false.
      return owner.ok;
    }
    *changed = !owner.rows.getValueAsBool(0, 1);
  }

  // A stopping daemon writes the epoch as its last tick, so the age test in syncDaemonInfos finds
  // it dead at once instead of after aliveSeconds. GREATEST keeps the level from falling; only a
  // negative level resets it, to 0.
  std::string update = "UPDATE " + table + " SET " + (stopping ? "lasttick='epoch'" : "lasttick=now()") +
                       (level < 0 ? std::string(", logerrorlevel=0")
                                  : ", logerrorlevel=GREATEST(logerrorlevel," + levelText(level) + ")");
  for (const auto& column : columns)
    update += "," + vkPgDb::QuotedIdentifier(column.first) + "=" + vkPgDb::ToQuottedAndEscapedString(column.second);
  update += " WHERE daemonprocessuuid=" + quotedUuid + " RETURNING daemonprocessuuid;";
  const vkPgDb::vkPostgreStatementResult run = vkPgDb::ExecStatement(connection, update);
  // RETURNING gives a row only when the UUID still matched. If another daemon replaced the row
  // after the SELECT above, the UPDATE succeeds on no row, and the result is true with isOwner
  // false.
  isOwner = run && run.rows.getRowCount() == 1 && run.rows.getValueAsText(0, 0) == uuid;
  return run.ok;
}

bool ProxyDbExtended::updateDaemonInfo(std::string& uuid, const std::string& elasticVersion,
                                       const std::string& httpServerVersion, const std::string& couchVersion,
                                       const std::string& fileServerPath, const std::string& couchPath,
                                       const std::string& elasticPath, bool stopping, bool& isOwner, bool& changed,
                                       int32_t level) {
  // On this path isOwner and changed keep the caller's values, so they mean nothing after this
  // false.
  if (!isConnectionOpen()) {
    vk::vkWarning() << "updateDaemonInfo fail, connection is not open";
    return false;
  }
  Columns columns;
  bool create = false;
  // The empty UUID is the only sign of a first call. The daemon version and the three paths are
  // written then and not by later heartbeats, so a path that changes while the daemon runs does
  // not reach the row.
  if (uuid.empty()) {
    uuid = vk::vkSystemUtils::CreateUuid(false);
    create = true;
    columns = {{"daemonversion", daemonVersion},
               {"fileserverhttpuri", fileServerPath},
               {"couchdbhttpuri", couchPath},
               {"elastichttpuri", elasticPath}};
  }
  // Adds one server's columns. The flags travel as quoted text like every other value, and
  // PostgreSQL converts 'true' and 'false' to the boolean column type. The version column is left
  // out for an offline server, since an empty string there would overwrite the last known version.
  const auto server = [&columns](const char* online, const char* versionColumn, const std::string& version) {
    columns.emplace_back(online, version.empty() ? "false" : "true");
    if (!version.empty()) columns.emplace_back(versionColumn, version);
  };
  server("iselasticonline", "elasticserverversion", elasticVersion);
  server("ishttponline", "httpserverversion", httpServerVersion);
  server("iscouchonline", "couchserverversion", couchVersion);
  return UpdateDaemonInfo(*connection, "ProxyAdministration", columns, uuid, stopping, create, isOwner, &changed,
                          level);
}

bool ProxyDbExtended::syncDaemonInfos(const std::string& schema, uint32_t aliveSeconds) {
  if (role == SerivanthRole) return false;
  clearDaemonInfos();
  if (!isConnectionOpen()) return false;
  // The age is judged by the server's clock, so the hosts' clocks need not agree. The comparison
  // is strict: with aliveSeconds 60, a tick 59 seconds old is alive and one exactly 60 seconds old
  // is not.
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT (lasttick + " + SecToPgInterval(aliveSeconds) +
      " > now()::timestamp), daemonprocessuuid,daemonversion,elasticserverversion,httpserverversion,"
      "couchserverversion,fileserverhttpuri,couchdbhttpuri,elastichttpuri, ishttponline,iscouchonline,"
      "iselasticonline, logerrorlevel FROM " +
      vkPgDb::QuotedIdentifier(schema) + ".\"DaemonInfo\" WHERE keyid=1;");
  // The values below are read by position, 0 to 12, so any change to the SELECT list must be
  // carried into this count and into the indexes.
  if (!run || run.rows.getRowCount() != 1 || run.rows.getColumnCount() != 13) return false;
  const vkPgDb::vkPostgreResult& row = run.rows;
  if (row.getValueAsBool(0, 0)) daemonInfosOnline |= kDaemonOnline;
  daemonInfosDaemonVersion = row.getValueAsText(0, 2);
  daemonInfosElasticVersion = row.getValueAsText(0, 3);
  daemonInfosHttpServerVersion = row.getValueAsText(0, 4);
  daemonInfosCouchVersion = row.getValueAsText(0, 5);
  fileServerUrl.setEncodedPath(row.getValueAsText(0, 6));
  couchConnectionParameters.setEncodedPath(row.getValueAsText(0, 7));
  esConnectionParameters.setEncodedPath(row.getValueAsText(0, 8));
  // These three flags are what the daemon last wrote and do not depend on the age of its tick.
  // They can stay set after the daemon has died, so read them together with kDaemonOnline.
  if (row.getValueAsBool(0, 9)) daemonInfosOnline |= kHttpOnline;
  if (row.getValueAsBool(0, 10)) daemonInfosOnline |= kCouchOnline;
  if (row.getValueAsBool(0, 11)) daemonInfosOnline |= kElasticOnline;
  // Done only once a row was read: clearDaemonInfos removed the credentials above, so a failed
  // sync leaves the CouchDB parameters without any.
  couchConnectionParameters.setCredentialsOnHttpHeaders(getConnectionParameters().getLogin(),
                                                        getConnectionParameters().getPassword());
  daemonInfosLogErrorLevel = row.getValueAsInt32(0, 12);
  return true;
}

}  // namespace proxy
}  // namespace zq
