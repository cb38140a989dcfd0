/*
 * Runs SQL text and scripts on a named database, and creates and drops databases. Creating and
 * dropping go through a copy of the parameters that names the maintenance database, because
 * PostgreSQL cannot drop the database a session is connected to and a new one does not exist yet.
 * Scripts take the same path as plain SQL text, and a creation whose second step fails falls back
 * on the drop.
 */
#include "mavrolet/pgdeploy/ServersSwissKnife.h"

#include "mavrolet/pgdeploy/BuildRoleName.h"
#include "mavrolet/pgdeploy/OpenConnection.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreNames.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace {

const char kMaintenanceDb[] = "postgres";

vkPgDb::vkPostgreConnectionParameters maintenanceParameters(const vkPgDb::vkPostgreConnectionParameters& parameters) {
  vkPgDb::vkPostgreConnectionParameters copy = parameters;
  copy.setDatabaseName(kMaintenanceDb);
  return copy;
}

}  // namespace

ServersSwissKnife::ServersSwissKnife() = default;
ServersSwissKnife::~ServersSwissKnife() = default;

bool ServersSwissKnife::runPgCommandes(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                       const std::string& sql) {
  vkPgDb::vkPostgreConnection connection(parameters);
  if (!OpenConnectionOrLog(connection)) return false;
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  const bool result = query.execSynchronous(sql);
  if (!result) vk::vkCritical() << "Sql error : " << query.getLastErrorMsg();
  connection.close();
  return result;
}

bool ServersSwissKnife::runPgScript(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                    const std::string& path) {
  std::string text;
  if (!ReadScriptText(path, text)) {
    vk::vkCritical() << "Failed to open file " << path;
    return false;
  }
  // A failing script leaves two critical lines: the connection or SQL error from runPgCommandes,
  // then the one naming the file.
  const bool result = runPgCommandes(parameters, text);
  if (!result) vk::vkCritical() << "Failed to execute content of file " << path;
  return result;
}

bool ServersSwissKnife::createPgDb(const vkPgDb::vkPostgreConnectionParameters& parameters) {
  const std::string& name = parameters.getDatabaseName();
  // A cut name could reach another database ("postgres" included); one holding a
  // NUL would fail only later, at the server or when connecting to it.
  if (!vkPgDb::WholeNameOrLog("Database", name)) return false;
  {
    vkPgDb::vkPostgreConnection connection(maintenanceParameters(parameters));
    if (!OpenConnectionOrLog(connection)) return false;
    // CREATE DATABASE cannot share a text with other statements. Text is ordered by
    // its bytes, whatever the cluster's default collation, so that paging over text
    // ids in SQL agrees with the byte-wise comparisons of the C++ code; a collation
    // other than the template's needs template0.
    vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
    // An existing name makes this statement fail, and the return below comes before any drop, so a
    // database that was already there is not removed by the cleanup further down.
    if (!query.execSynchronous("CREATE DATABASE " + vkPgDb::QuotedIdentifier(name) +
                               " ENCODING 'UTF-8' LOCALE_PROVIDER libc LC_COLLATE 'C' LC_CTYPE 'C.UTF-8'"
                               " TEMPLATE template0")) {
      vk::vkCritical() << "Sql error : " << query.getLastErrorMsg();
      return false;
    }
    connection.close();
  }
  // PostgreSQL lets public connect to a new database by default. This runs on the new database
  // itself, over a second connection with the caller's own parameters.
  if (!runPgCommandes(parameters, "REVOKE ALL ON DATABASE " + vkPgDb::QuotedIdentifier(name) + " FROM public")) {
    // Reached only after the creation succeeded, so what is dropped is the database made above.
    // The call fails whatever the drop returns.
    dropPgDb(parameters);
    return false;
  }
  return true;
}

bool ServersSwissKnife::dropPgDbImpl(const vkPgDb::vkPostgreConnectionParameters& parameters, bool dropBuildRole,
                                     bool closeConnectedClients) {
  const std::string& name = parameters.getDatabaseName();
  // The comparison heeds case, as quoted identifiers do: "Postgres" would be another database and
  // passes.
  if (name.empty() || name == kMaintenanceDb) return false;  // an empty name names no database
  if (!vkPgDb::WholeNameOrLog("Database", name)) return false;

  vkPgDb::vkPostgreConnection connection(maintenanceParameters(parameters));
  if (!OpenConnectionOrLog(connection)) return false;

  if (closeConnectedClients) {
    vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
    // DROP DATABASE fails while other sessions are connected. This session is on "postgres", so it
    // does not end itself. The name is compared with a column value here, hence a string literal
    // and not a quoted identifier. A failure only warns, since the drop can still succeed when
    // nobody is connected.
    if (!query.execSynchronous(
            "SELECT pg_terminate_backend(pg_stat_activity.pid) FROM pg_stat_activity WHERE pg_stat_activity.datname = " +
            vkPgDb::ToQuottedAndEscapedString(name))) {
      vk::vkWarning() << "Fail to close connected clients " << query.getLastErrorMsg();
    }
  }

  bool result;
  {
    vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
    // Sent as a text of its own, because PostgreSQL refuses DROP DATABASE inside a transaction
    // block.
    result = query.execSynchronous("DROP DATABASE IF EXISTS " + vkPgDb::QuotedIdentifier(name));
    if (!result) vk::vkCritical() << "Sql error : " << query.getLastErrorMsg();
  }

  // Roles belong to the whole cluster and outlive the database. The role goes second because
  // PostgreSQL refuses to drop one that still owns objects or holds rights in a database.
  if (dropBuildRole) {
    vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
    if (!query.execSynchronous("DROP ROLE IF EXISTS " + vkPgDb::QuotedIdentifier(BuildRoleName(name)))) {
      vk::vkWarning() << "Fail to drop connect role " << query.getLastErrorMsg();
    }
  }

  connection.close();
  return result;
}

bool ServersSwissKnife::dropPgDb(const vkPgDb::vkPostgreConnectionParameters& parameters) {
  return dropPgDbImpl(parameters, false, true);
}

bool ServersSwissKnife::dropPgBuildDb(const vkPgDb::vkPostgreConnectionParameters& parameters) {
  // restoreBuild needs the role gone too: it then renames the new build's role to the freed name,
  // which fails while a role of that name exists.
  return dropPgDbImpl(parameters, true, true);
}

}  // namespace deployment
}  // namespace zq
