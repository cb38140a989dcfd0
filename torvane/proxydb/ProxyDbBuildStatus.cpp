// The rows of "ProxyAdministration"."Builds", and the version, settings and comment
// reads.

#include <algorithm>

#include "torvane/proxydb/ProxyDb.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkHex.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"

namespace zq {
namespace proxy {

namespace {

using vkPgDb::ToQuottedAndEscapedString;
using P = vkPgDb::vkPostgreParameter;

// Appended to the text of a DELETE or UPDATE, so PostgreSQL runs both as one batch: listeners hear
// of the change only once it is committed, and hear nothing if the statement before it failed.
const char kNotifyStatement[] = "NOTIFY \"ProxyDbChangeChannel\" , 'D_BuildStatus';";

// Takes an int, so status and type values go into the SQL text without quoting, unlike strings,
// which pass through ToQuottedAndEscapedString.
std::string D(int value) { return vk::vkStringUtils::fromInt(value, 1); }

// The empty string leaves the caller's statement as it was, so the callers can append the result
// unconditionally.
const char* notifySuffix(bool notify) { return notify ? kNotifyStatement : ""; }

}  // namespace

// Replaces the row by deleting and inserting in one text, which PostgreSQL treats as one unit: if
// the INSERT fails, the old row stays. Nothing of the old row is carried over, so columns the
// INSERT does not name, such as status and errorlog, go back to their defaults. For a new buildId
// the DELETE simply matches nothing.
bool ProxyDb::createOrReplaceBuildStatus(const std::string& buildId, const std::string& projectId,
                                         const std::string& sourceDescriptor, BuildType type) {
  if (!connection) return false;
  std::string text = "DELETE FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" +
                     ToQuottedAndEscapedString(buildId) + ";";
  // qeltype is named only in the Serivanth branch; for other roles the caller's type is ignored.
  if (role == SerivanthRole) {
    text += "INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid,projectid,sourcedescriptor,qeltype) VALUES (" +
            ToQuottedAndEscapedString(buildId) + "," + ToQuottedAndEscapedString(projectId) + "," +
            ToQuottedAndEscapedString(sourceDescriptor) + "," + D(type) + ");";
  } else {
    text += "INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid,projectid,sourcedescriptor) VALUES (" +
            ToQuottedAndEscapedString(buildId) + "," + ToQuottedAndEscapedString(projectId) + "," +
            ToQuottedAndEscapedString(sourceDescriptor) + ");";
  }
  if (!execStatement(text)) return false;
  // Runs only after the statement has succeeded; the early returns above skip it.
  onModification();
  return true;
}

// True means that the statement ran, not that a row was there: deleting an unknown buildId
// succeeds too, and still calls onModification.
bool ProxyDb::dropBuildStatus(const std::string& buildId, bool notify) {
  if (!connection) return false;
  if (!execStatement("DELETE FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" +
                     ToQuottedAndEscapedString(buildId) + ";" + notifySuffix(notify)))
    return false;
  onModification();
  return true;
}

// Deletes every row in the given status, whatever its project; no match still counts as success.
bool ProxyDb::dropBuildStatus(BuildStatus status, bool notify) {
  if (!connection) return false;
  if (!execStatement("DELETE FROM \"ProxyAdministration\".\"Builds\" WHERE status=" + D(status) + ";" +
                     notifySuffix(notify)))
    return false;
  onModification();
  return true;
}

// Moves all rows in status `from` to `to` in one UPDATE and keeps the name of the status they left
// in statusinfo. In contrast to updateBuildStatus, errorlog and statustimestamp keep their values.
bool ProxyDb::replaceBuildStatus(BuildStatus from, BuildStatus to, bool notify) {
  if (!connection) return false;
  if (!execStatement("UPDATE \"ProxyAdministration\".\"Builds\" SET status=" + D(to) +
                     ", statusinfo=" + ToQuottedAndEscapedString(BuildStatusToString(from)) + " WHERE status=" + D(from) +
                     ";" + notifySuffix(notify)))
    return false;
  onModification();
  return true;
}

// The result tells whether the build has a row. On a Serivanth proxy `type` is written only when
// one is found; for other roles it becomes BuildTypeNone as soon as the query succeeds, even if
// the answer is false.
bool ProxyDb::hasBuildStatus(const std::string& buildId, BuildType& type) {
  if (!connection) return false;
  if (role == SerivanthRole) {
    const vkPgDb::vkPostgreStatementResult run = execStatement(
        "SELECT status,qeltype FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" +
        ToQuottedAndEscapedString(buildId));
    if (!run || run.rows.getRowCount() < 1) return false;
    // Column 1 is qeltype; the status in column 0 is selected but not read.
    type = run.rows.getValueAsInt32(0, 1);
    return true;
  }
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT status FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" + ToQuottedAndEscapedString(buildId));
  if (!run) return false;
  type = BuildTypeNone;
  return run.rows.getRowCount() > 0;
}

bool ProxyDb::updateBuildSourceDescriptor(const std::string& buildId, const std::string& sourceDescriptor) {
  if (!connection) return false;
  // Values bind by number, not by place in the text: buildId comes first in the list because it is
  // $1, though $2 appears earlier in the statement.
  return bool(execStatement("UPDATE \"ProxyAdministration\".\"Builds\" SET sourcedescriptor=$2  WHERE dbnameorbuildid=$1;",
                            {P::Text(buildId), P::Text(sourceDescriptor)}));
}

// The other two overloads end here. A null commentZip keeps the stored comment, while a pointer to
// an empty vector overwrites it with empty bytes. errorlog is always written, so an empty errorLog
// clears the earlier one.
bool ProxyDb::updateBuildStatus(const std::string& buildId, BuildStatus status, const std::string& errorLog,
                                const std::vector<char>* commentZip, const std::string& info) {
  if (!connection) return false;
  std::string statusInfo = BuildStatusToString(status);
  // With info "x", statusinfo becomes the status name followed by " (x)"; without info it is the
  // bare name.
  if (!info.empty()) statusInfo += " (" + info + ")";

  std::string statement = "UPDATE \"ProxyAdministration\".\"Builds\" SET errorlog=$2, status=$3, statusinfo=$4";
  std::vector<P> values = {P::Text(buildId), P::Text(errorLog), P::Int4(status), P::Text(statusInfo)};
  // The placeholder and its value must be added together, and the value must stay fifth in the
  // list to match $5.
  if (commentZip) {
    statement += ",builddbcommentzip=$5 ";
    values.push_back(P::Bytea(*commentZip));
  }
  statement += ", statustimestamp = now()  WHERE dbnameorbuildid=$1;";
  if (!execStatement(statement, values)) return false;
  onModification();
  return true;
}

bool ProxyDb::updateBuildStatus(const std::string& buildId, BuildStatus status, const std::string& errorLog,
                                const std::vector<char>& commentZip, const std::string& info) {
  return updateBuildStatus(buildId, status, errorLog, &commentZip, info);
}

bool ProxyDb::updateBuildStatus(const std::string& buildId, BuildStatus status, const std::string& errorLog,
                                const std::string& info) {
  // The null pointer selects the overload that leaves builddbcommentzip alone.
  return updateBuildStatus(buildId, status, errorLog, nullptr, info);
}

// Sets the same status and error log on all builds of a project in one UPDATE, or only on those
// now in `onlyFrom`. A project without matching builds still gives true.
bool ProxyDb::updateBuildsStatusOfProject(const std::string& projectId, BuildStatus status, BuildStatus onlyFrom,
                                          const std::string& errorLog) {
  if (!connection) return false;
  std::string statement =
      "UPDATE \"ProxyAdministration\".\"Builds\" SET errorlog=$2, status=$3, statusinfo=$4, statustimestamp = now()  "
      "WHERE projectid=$1";
  std::vector<P> values = {P::Text(projectId), P::Text(errorLog), P::Int4(status),
                           P::Text(BuildStatusToString(status))};
  // Zero means no filter, so rows whose status is 0 cannot be picked out by this call.
  if (onlyFrom != 0) {
    statement += " AND status=$5";
    values.push_back(P::Int4(onlyFrom));
  }
  if (!execStatement(statement, values)) return false;
  onModification();
  return true;
}

bool ProxyDb::setBuildType(const std::string& buildId, unsigned int type) {
  if (!connection) return false;
  // Refused for other roles before any SQL is sent, as in the other methods here that leave
  // qeltype out for them.
  if (role != SerivanthRole) return false;
  const vkPgDb::vkPostgreStatementResult run =
      execStatement("UPDATE \"ProxyAdministration\".\"Builds\" SET qeltype=$1 WHERE dbnameorbuildid=$2",
                    {P::Int4(int32_t(type)), P::Text(buildId)});
  if (run) return true;
  vk::vkCritical() << "Failed to update build type " << run.error;
  return false;
}

// Lists builds from both sides: rows of "Builds" and databases of the cluster. The SELECT list is
// put together in optional groups, and the reading loop finds the columns by position, so a change
// to one must be mirrored in the other. The list is emptied first, so a failure leaves it empty.
bool ProxyDb::getBuildStatus(std::vector<BuildStatusContainer>& builds, bool withDetails, const std::string& projectId,
                             bool onlyPublished, const std::string& buildId, const std::string& login) {
  builds.clear();
  if (!connection) return false;
  const bool serivanth = role == SerivanthRole;

  // These seven columns keep positions 0 to 6 whatever the options. COALESCE gives a database
  // without a row its own name as the build id.
  std::string text =
      "SELECT COALESCE(dbnameorbuildid,datname) AS buildid,datname, projectid, sourcedescriptor, status, "
      "statustimestamp::text, packstatus";
  if (withDetails) text += ", builddbcommentzip, errorlog";
  if (serivanth) text += ", qeltype, pwd, exptime, salt";
  // FULL JOIN keeps rows without a database and databases without a row. The inner join with
  // pg_shdescription means that only databases carrying a comment take part.
  text += " FROM \"ProxyAdministration\".\"Builds\" AS builds FULL JOIN ";
  text += "(pg_database JOIN pg_shdescription ON objoid=pg_database.oid) AS dbs ON(datname=dbnameorbuildid)";
  // The outer join keeps builds that have no credentials; a build with several credentials yields
  // one entry for each.
  if (serivanth) text += " LEFT OUTER JOIN \"ProxyAdministration\".\"BuildCredentials\" USING (dbnameorbuildid)";
  // Drops the cluster's other databases: an unlisted one must have a name in braces to count as a
  // build.
  text += " WHERE (datname LIKE '{%}' OR dbnameorbuildid IS NOT NULL) ";
  // The project, build and status filters compare columns that are NULL for unlisted databases, so
  // setting any one of them removes those entries.
  if (!projectId.empty()) text += " AND projectid = " + ToQuottedAndEscapedString(projectId) + " ";
  if (!buildId.empty()) text += " AND dbnameorbuildid = " + ToQuottedAndEscapedString(buildId) + " ";
  if (onlyPublished) text += " AND status=" + D(BS_Published);
  // Builds without credentials pass whatever the login, because their login is NULL after the
  // outer join.
  if (serivanth && !login.empty()) text += " AND (login=" + ToQuottedAndEscapedString(login) + " OR login IS NULL)";

  const vkPgDb::vkPostgreStatementResult run = execStatement(text);
  if (!run) return false;

  const vkPgDb::vkPostgreResult& result = run.rows;
  const int rows = result.getRowCount();
  builds.reserve(size_t(rows));
  for (int row = 0; row < rows; ++row) {
    BuildStatusContainer build;
    build.buildId = result.getValueAsText(row, 0);
    if (result.isValueNull(row, 4)) {
      // A build database that "Builds" does not list.
      build.status = BS_DbNotListed;
      builds.push_back(std::move(build));
      continue;
    }
    build.projectId = result.getValueAsText(row, 2);
    build.sourceDescriptor = result.getValueAsText(row, 3);
    build.status = result.getValueAsInt32(row, 4);
    build.statusTimestamp = result.getValueAsText(row, 5);
    build.packStatus = result.getValueAsInt32(row, 6);
    // First column of the Serivanth group. With details qeltype, pwd, exptime and salt sit at 9 to
    // 12, without them at 7 to 10.
    int column = 7;
    if (withDetails) {
      result.getValueAsBytea(row, 7, build.buildDbCommentZip);
      build.errorLog = result.getValueAsText(row, 8);
      column = 9;
    }
    if (serivanth) {
      build.buildType = result.getValueAsInt32(row, column);
      result.getValueAsBytea(row, column + 1, build.pwd);
      build.expTime = result.getValueAsInt64(row, column + 2);
      result.getValueAsBytea(row, column + 3, build.salt);
    } else {
      build.buildType = BuildTypeNone;
    }
    // Column 1 is datname, NULL when the join found no database. As this happens after the query,
    // a caller asking for onlyPublished can still receive BS_DbMissing.
    if (build.status == BS_Published && result.isValueNull(row, 1)) {
      // Published, but its database is gone or has no comment.
      build.status = BS_DbMissing;
      build.statusTimestamp.clear();
    }
    builds.push_back(std::move(build));
  }
  // The order is by buildId alone, so entries of one build with several credentials stand together
  // but in no fixed order among themselves.
  std::sort(builds.begin(), builds.end());
  return true;
}

bool ProxyDb::getPgDbVersion(int& major, int& minor) const {
  if (!connection) return false;
  major = 0;
  minor = 0;
  const vkPgDb::vkPostgreStatementResult run = execStatement("SELECT major, minor FROM \"ProxyAdministration\".\"Version\"");
  if (!run) {
    vk::vkCritical() << "DB version error : Sql error " << run.error;
    return false;
  }
  // Exactly one row is required, so an empty table fails here as well; both outputs are then 0.
  if (run.rows.getRowCount() != 1) {
    vk::vkCritical() << "DB version error (too many lines), exiting";
    return false;
  }
  major = run.rows.getValueAsInt32(0, 0);
  minor = run.rows.getValueAsInt32(0, 1);
  return true;
}

bool ProxyDb::getPgDbVersion(std::string& version) const {
  version.clear();
  int major = 0;
  int minor = 0;
  if (!getPgDbVersion(major, minor)) return false;
  version = D(major) + "." + D(minor);
  return true;
}

// An empty map can mean no connection, a failed query or no settings; the caller cannot tell
// which. If a propname occurred twice, the row read last would win.
std::map<std::string, std::string> ProxyDb::getSettings() {
  std::map<std::string, std::string> settings;
  if (!connection) return settings;
  const vkPgDb::vkPostgreStatementResult run =
      execStatement("SELECT propname, propvalue FROM \"ProxyAdministration\".\"Settings\"");
  if (!run) return settings;
  const vkPgDb::vkPostgreResult& result = run.rows;
  for (int row = 0; row < result.getRowCount(); ++row)
    settings[result.getValueAsText(row, 0)] = result.getValueAsText(row, 1);
  return settings;
}

bool ProxyDb::getDbComment(const std::string& databaseName, std::string& comment) {
  comment.clear();
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT description FROM (pg_database JOIN pg_shdescription ON objoid=pg_database.oid) WHERE datname=" +
      ToQuottedAndEscapedString(databaseName));
  // No row comes back for an unknown database or for one without a comment, and both give false
  // with `comment` empty.
  if (!run || run.rows.getRowCount() != 1) return false;
  comment = run.rows.getValueAsText(0, 0);
  return true;
}

// Splits the seconds and returns a quoted literal with its cast, ready to be put into SQL: 3725
// splits into 1, 2 and 5. Hours are not carried into days, so 90000 gives 25 hours, 0 minutes and
// 0 seconds.
std::string ProxyDb::SecToPgInterval(unsigned int seconds) {
  const int hours = int(seconds / 3600);
  const int minutes = int((seconds / 60) % 60);
  const int rest = int(seconds % 60);
  return ToQuottedAndEscapedString(vk::vkStringUtils::fromInt(hours, 2) + ":" + vk::vkStringUtils::fromInt(minutes, 2) +
                                   ":" + vk::vkStringUtils::fromInt(rest, 2)) +
         "::interval";
}

std::string ProxyDb::ByteaToHexString(const std::vector<char>& bytes) {
  // The size is passed along, so zero bytes inside the data do not end the text early.
  return vk::ToHexString(bytes.data(), bytes.size());
}

}  // namespace proxy
}  // namespace zq
