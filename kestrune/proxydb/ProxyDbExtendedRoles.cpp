// PostgreSQL roles of directory users: the root role of a Directory, the login roles
// of user sessions with their session schemas in build databases.

#include <set>
#include <string>
#include <vector>

#include "kestrune/proxydb/ProxyDbExtended.h"
#include "kestrune/proxydb/ProxyDbExtendedInternal.h"
#include "mavrolet/pgdeploy/BuildRoleName.h"
#include "torvane/cipher/SecureWipe.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreConnectionHandle.h"
#include "vkpg/vkPostgreNames.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace proxy {

namespace {

using P = vkPgDb::vkPostgreParameter;

// "[a, b]", as role sets appear in log lines.
std::string setText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text + "]";
}

// The text of now() + the interval, evaluated when the statement runs, for VALID
// UNTIL.
std::string validUntilExpression(uint32_t validityMinutes) {
  // VALID UNTIL takes a string literal and no expression, hence the text result, which callers put
  // in through format's %L. 30 minutes become an interval of 1800 seconds. The product is 32 bits
  // wide, so validityMinutes must not exceed 71582788.
  return "(now()::timestamp + " + ProxyDb::SecToPgInterval(uint32_t(validityMinutes * 60u)) + ")::text";
}

// An anonymous block around `body`, under a dollar-quote tag that no value inside it
// holds.
std::string doBlock(const std::string& body) {
  // lRecord is declared for the loop over schemas in CreateRole. The body must consist of complete
  // statements, as END follows it directly.
  return "DO LANGUAGE plpgsql " + vkPgDb::DollarQuoted("\nDECLARE\nlRecord RECORD;\nBEGIN\n" + body + "END;\n") + ";";
}

std::string literal(const std::string& text) { return vkPgDb::ToQuottedAndEscapedString(text); }

// The failure a statement gets when another session made the same role or granted
// the same membership since the check: "already exists" once that session
// committed, a duplicate key of the catalog when both inserted at once. What the
// step was to bring about holds either way.
bool doneConcurrently(const vkPgDb::vkPostgreStatementResult& run) {
  // 42710 is duplicate_object and 23505 is unique_violation.
  return run.sqlState == "42710" || run.sqlState == "23505";
}

}  // namespace

// Directory "d1" gives "users_d1". Creating, listing and revoking session roles all derive the
// group's name here, so another prefix would leave the members of existing groups unfound.
std::string ProxyDbExtended::GetDirectoryRootRoleName(const std::string& directoryId) { return "users_" + directoryId; }

// Makes sure that the root role exists and belongs to directoryusers, in as few steps as its state
// needs: nothing, the grant alone, or creation and grant. It creates no directoryusers role, which
// must already be there.
bool ProxyDbExtended::EnsureRootRoleExists(vkPgDb::vkPostgreConnection& connection, const std::string& rootRoleName) {
  // A cut name would be created once and looked up in vain ever after.
  if (!vkPgDb::WholeNameOrLog("Role", rootRoleName)) return false;
  // Role names are unique in pg_roles, so there is one row or none. No row means the role is
  // missing; a row holding false means it exists without the membership.
  const vkPgDb::vkPostgreStatementResult check = vkPgDb::ExecStatement(
      connection, "SELECT pg_has_role(rolname,'directoryusers','MEMBER') FROM pg_roles WHERE rolname=$1",
      {P::Text(rootRoleName)});
  if (!check) {
    vk::vkCritical() << "Fail to check if group exists";
    return false;
  }
  if (check.rows.getRowCount() == 1) {
    if (check.rows.getValueAsBool(0, 0)) return true;
  } else {
    // CREATE ROLE takes no bound parameters, so the name goes in as a quoted identifier. Without
    // LOGIN the role is a group that nobody can connect as.
    const vkPgDb::vkPostgreStatementResult create = vkPgDb::ExecStatement(
        connection, "CREATE ROLE " + vkPgDb::QuotedIdentifier(rootRoleName) +
                        " NOSUPERUSER INHERIT NOCREATEDB NOCREATEROLE NOREPLICATION");
    // Losing the race to another session is no reason to stop: the role is there, and the grant
    // below still has to be ensured.
    if (!create && !doneConcurrently(create)) {
      vk::vkCritical() << "Fail to create group " << create.error;
      return false;
    }
  }
  const vkPgDb::vkPostgreStatementResult grant =
      vkPgDb::ExecStatement(connection, "GRANT directoryusers TO " + vkPgDb::QuotedIdentifier(rootRoleName));
  if (!grant && !doneConcurrently(grant)) {
    vk::vkCritical() << "Fail to add group to directoryusers " << grant.error;
    return false;
  }
  return true;
}

// Creates the login role of one user session and its schema in the build database. The root role
// is ensured first, in a statement of its own, so it remains if a later step fails. Role, grants,
// comments and schema then come from a single block that takes effect as a whole or not at all.
// Callers must go by the return value: sessionUuid is already set when the last steps fail.
bool ProxyDbExtended::CreateRole(vkPgDb::vkPostgreConnectionPool& pool,
                                 const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& userKey,
                                 const std::string& roleName, const std::string& password,
                                 const std::string& buildDbName, const std::string& directoryId,
                                 uint32_t validityMinutes, std::string& sessionUuid) {
  sessionUuid.clear();
  // An empty id would put the user into a group named "users_", which belongs to no directory.
  if (directoryId.empty()) return false;
  if (!vkPgDb::WholeNameOrLog("Role", roleName)) return false;
  // Roles are valid across the whole cluster, but a schema lives in one database, so the block has
  // to run while connected to the build database itself.
  vkPgDb::vkPostgreConnectionParameters buildDb(parameters);
  buildDb.setDatabaseName(buildDbName);
  std::string error;
  vkPgDb::vkPostgreConnectionHandle connection =
      vkPgDb::vkPostgreConnectionHandle::lease(pool, buildDb, true, &error, nullptr);
  if (!connection) {
    vk::vkCritical() << "Fail to open connection to selected build db " << error;
    return false;
  }
  const std::string rootRole = GetDirectoryRootRoleName(directoryId);
  if (!EnsureRootRoleExists(*connection, rootRole)) return false;
  sessionUuid = vk::vkSystemUtils::CreateUuid(true);
  if (sessionUuid.empty()) {
    vk::vkCritical() << "Fail to generate session uuid";
    return false;
  }
  // Directory "d1" and user key "u7" give the tag d1_u7. It becomes the comment on the role and on
  // the schema, and is how a later session finds the user's earlier schemas. These three values
  // are already SQL literals and must not be quoted again.
  const std::string tag = literal(directoryId + "_" + userKey);
  const std::string role = literal(roleName);
  const std::string schema = literal("UserData_" + sessionUuid);

  // Only a verifier made here reaches the server: the clear password appears in no
  // statement, server log or error context.
  WipedBuffer<std::string> verifier;
  if (!connection->makeScramVerifier(password, verifier.value)) {
    vk::vkCritical() << "Fail to create role " << roleName << " sql error "
                     << "no password verifier could be made " << connection->getLastError();
    return false;
  }
  const std::string body =
      "EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L NOSUPERUSER INHERIT NOCREATEDB NOCREATEROLE NOREPLICATION "
      "IN ROLE %I VALID UNTIL %L', " + role + ", " + literal(verifier.value) + ", " + literal(rootRole) + ", " +
      validUntilExpression(validityMinutes) + ");\n"
      "EXECUTE format('GRANT %I TO %I', " + literal(zq::deployment::BuildRoleName(buildDbName)) + ", " + role + ");\n"
      "EXECUTE format('COMMENT ON ROLE %I IS %L', " + role + ", " + tag + ");\n"
      "FOR lRecord IN SELECT n.nspname FROM pg_namespace AS n INNER JOIN pg_description AS d ON "
      "(d.objoid = n.oid AND d.classoid = 'pg_namespace'::regclass) WHERE n.nspname LIKE 'UserData_%' AND "
      "d.description = " + tag + " LOOP\n"
      "BEGIN\n"
      "EXECUTE format('DROP SCHEMA %I CASCADE', lRecord.nspname);\n"
      "EXCEPTION WHEN OTHERS THEN NULL;\n"
      "END;\n"
      "END LOOP;\n"
      "EXECUTE format('CREATE SCHEMA %I', " + schema + ");\n"
      "EXECUTE format('COMMENT ON SCHEMA %I IS %L', " + schema + ", " + tag + ");\n"
      "EXECUTE format('ALTER SCHEMA %I OWNER TO %I', " + schema + ", " + role + ");\n";
  WipedBuffer<std::string> block;
  block.value = doBlock(body);
  const vkPgDb::vkPostgreStatementResult run = vkPgDb::ExecStatement(*connection, block.value);
  if (!run) {
    // The primary message only: the context of an error inside EXECUTE quotes the
    // statement.
    vk::vkCritical() << "Fail to create role " << roleName << " sql error " << run.primaryError;
    return false;
  }
  return true;
}

// Lists the direct members of the directory's root role. The set is cleared after the checks, so
// an early false leaves the caller's content in place.
bool ProxyDbExtended::getRoleList(std::set<std::string>& roles, uint32_t minutes) {
  if (!connection) return false;
  if (directoryId.empty()) return false;
  if (role == SerivanthRole) return false;
  roles.clear();
  std::string sql =
      "SELECT DISTINCT b.rolname FROM (pg_auth_members INNER JOIN pg_roles ON (pg_roles.oid=pg_auth_members.roleid)) "
      "AS a INNER JOIN pg_roles AS b ON (b.oid=a.member) WHERE a.rolname=$1";
  // Leaves out roles that expire within the coming minutes, while keeping expired ones and those
  // without an expiry. With minutes = 10 at 12:00, a role valid until 11:50 or 12:30 is listed and
  // one valid until 12:05 is not. Zero lists every member.
  if (minutes != 0) {
    sql += " AND (b.rolvaliduntil IS NULL OR b.rolvaliduntil < now() OR b.rolvaliduntil > (now()::timestamp with time "
           "zone + " + SecToPgInterval(uint32_t(minutes * 60u)) + "))";
  }
  const vkPgDb::vkPostgreStatementResult run = execStatement(sql, {P::Text(GetDirectoryRootRoleName(directoryId))});
  if (!run) {
    vk::vkCritical() << "Fail to retrieve role list";
    return false;
  }
  for (int row = 0; row < run.rows.getRowCount(); ++row) roles.insert(run.rows.getValueAsText(row, 0));
  return true;
}

// Restricts updateRoleValidity and revokeRoles to roles of this directory, so that a name from
// elsewhere is never altered or dropped. A skipped name is logged and is no failure; false means
// that the member list could not be read.
bool ProxyDbExtended::directoryMembers(const std::set<std::string>& roles, const char* operation,
                                       std::set<std::string>& members) {
  members.clear();
  std::set<std::string> all;
  // Zero minutes turns the expiry filter off, since a role about to expire must still be found
  // here.
  if (!getRoleList(all, 0)) return false;
  for (const std::string& name : roles) {
    if (all.count(name)) {
      members.insert(name);
    } else {
      vk::vkWarning() << operation << " skips " << name << ", which is not a member of "
                      << GetDirectoryRootRoleName(directoryId);
    }
  }
  return true;
}

// An empty set or a missing directory id is success with nothing to do, and this is decided before
// the role check.
bool ProxyDbExtended::updateRoleValidity(const std::set<std::string>& roles, uint32_t validityMinutes) {
  if (!connection) return false;
  if (roles.empty() || directoryId.empty()) return true;
  if (role == SerivanthRole) return false;
  std::set<std::string> members;
  if (!directoryMembers(roles, "updateRoleValidity", members)) return false;
  if (members.empty()) return true;
  // All changes share one block: if one ALTER ROLE fails, none takes effect. now() is fixed for
  // the transaction, so the roles all get the same expiry.
  std::string body;
  for (const std::string& name : members) {
    body += "EXECUTE format('ALTER ROLE %I VALID UNTIL %L', " + literal(name) + ", " +
            validUntilExpression(validityMinutes) + ");\n";
  }
  const vkPgDb::vkPostgreStatementResult run = execStatement(doBlock(body));
  if (!run) vk::vkCritical() << "Fail to update role validity timestamp sql error " << run.error;
  return run.ok;
}

// Removes session roles in the order PostgreSQL demands: a role cannot be dropped while it owns
// objects or holds privileges, so these go first, database by database. After the member check a
// failure is logged and remembered in ok, but the remaining steps still run, so as much as
// possible is removed and the result is still false.
bool ProxyDbExtended::revokeRoles(const std::set<std::string>& roles) {
  if (!connection) return false;
  if (directoryId.empty()) return false;
  if (role == SerivanthRole) return false;
  std::set<std::string> members;
  if (!directoryMembers(roles, "revokeRoles", members)) return false;
  const std::vector<std::string> names(members.begin(), members.end());
  bool ok = true;

  // pg_shdepend records which database holds objects that depend on a role, which saves connecting
  // to all of them. The result has one row for each database, with the roles concerned as an
  // array. It covers databases whose names are enclosed in braces and that have an entry in
  // pg_shdescription.
  const vkPgDb::vkPostgreStatementResult owned = execStatement(
      "SELECT pg_database.datname,array_remove(array_agg(DISTINCT pg_roles.rolname),NULL)::_text FROM pg_roles "
      "INNER JOIN pg_shdepend ON(pg_roles.oid = pg_shdepend.refobjid) INNER JOIN pg_database ON(pg_shdepend.dbid = "
      "pg_database.oid) INNER JOIN pg_shdescription ON (pg_shdescription.objoid=pg_database.oid) WHERE "
      "(pg_roles.rolname = ANY ($1)) AND (datname LIKE '{%}') GROUP BY pg_database.datname ORDER BY "
      "pg_database.datname",
      {P::TextArray(names)});
  if (!owned) {
    vk::vkCritical() << "Fail to list owned objects for roles " << setText(names);
    ok = false;
  }
  // Testing owned in the condition skips the loop when the query failed, and the role steps below
  // are still tried.
  for (int row = 0; owned && row < owned.rows.getRowCount(); ++row) {
    const std::string database = owned.rows.getValueAsText(row, 0);
    std::vector<std::string> owners;
    if (!owned.rows.getValueAsTextArray(row, 1, owners) || owners.empty()) continue;
    // DROP OWNED reaches objects of the current database only, so each database needs its own
    // connection.
    vkPgDb::vkPostgreConnectionParameters parameters(getConnectionParameters());
    parameters.setDatabaseName(database);
    vkPgDb::vkPostgreConnection buildDb(parameters);
    if (!buildDb.open()) {
      vk::vkCritical() << "Fail to open db " << database << " to drop objects of role " << setText(owners);
      ok = false;
      continue;
    }
    std::string drops;
    for (const std::string& owner : owners) drops += "DROP OWNED BY " + vkPgDb::QuotedIdentifier(owner) + " CASCADE;";
    if (!vkPgDb::ExecStatement(buildDb, drops)) {
      vk::vkCritical() << "Fail to drop objects owned by role " << setText(owners) << " in db " << database;
      ok = false;
    }
  }

  // Looks the names up again, because a role may have vanished since the member check and REVOKE
  // fails on an unknown one. The aggregate returns one row even when no role matches.
  const vkPgDb::vkPostgreStatementResult existing = execStatement(
      "SELECT array_remove(array_agg(DISTINCT rolname),NULL)::_text FROM pg_roles WHERE rolname = ANY ($1);",
      {P::TextArray(names)});
  std::vector<std::string> found;
  if (!existing) {
    vk::vkCritical() << "Fail to retrieve available roles on cluster " << setText(names);
    ok = false;
  } else if (existing.rows.getRowCount() == 1) {
    existing.rows.getValueAsTextArray(0, 0, found);
  }
  // Revoking and dropping are sent separately, so the roles are still dropped if the revoke fails.
  // With no role found both texts stay empty and nothing is sent.
  std::string revokes, dropRoles;
  const std::string rootRole = vkPgDb::QuotedIdentifier(GetDirectoryRootRoleName(directoryId));
  for (const std::string& name : found) {
    revokes += "REVOKE " + rootRole + " FROM " + vkPgDb::QuotedIdentifier(name) + ";";
    dropRoles += "DROP ROLE IF EXISTS " + vkPgDb::QuotedIdentifier(name) + ";";
  }
  if (!revokes.empty() && !execStatement(revokes)) {
    vk::vkCritical() << "Fail to revoke rights of users " << setText(names);
    ok = false;
  }
  if (!dropRoles.empty() && !execStatement(dropRoles)) {
    vk::vkCritical() << "Fail to drop users " << setText(names);
    ok = false;
  }
  return ok;
}

}  // namespace proxy
}  // namespace zq
