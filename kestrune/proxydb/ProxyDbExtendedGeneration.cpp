// The generation tables of a generator proxy ("GenerationAdministration"), build
// policies and the pack status of builds.

#include <QDateTime>
#include <QString>

#include "kestrune/proxydb/ProxyDbExtended.h"
#include "vkjson/Json2Variant.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkBase64.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {

namespace {

using P = vkPgDb::vkPostgreParameter;

// Keeps the projects of a generator proxy, their build results and their build policies in the
// "GenerationAdministration" tables, and the pack status of builds in "ProxyAdministration". A
// project row comes first: updateOrCreateGenerationProjectStatus inserts it, while setBuildPolicy
// merely updates a row that exists. Build results are separate rows, and getGenerationProjects
// joins the latest failure to each project until ignoreBuildResults hides it. The methods use the
// object's shared connection and return false without one, except that getGenerationProjects
// checks the role first. Changes to project status and pack status also call onModification, once
// the statement has succeeded.
bool policyFlag(const vk::vkVariant::vkVariantMapImpl& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->second.toBool();
}

std::string literal(const std::string& text) { return vkPgDb::ToQuottedAndEscapedString(text); }

}  // namespace

ProxyDbExtended::BuildPolicy::BuildPolicy() : buildRequested(false), forceBuild(false) {}

// Written by hand because both values are plain booleans, so nothing needs escaping. A requested
// but not forced build gives {"buildrequested":true,"forcebuild":false}. The lower-case keys must
// stay the ones fromJson looks up.
std::string ProxyDbExtended::BuildPolicy::toJson() const {
  return std::string("{\"buildrequested\":") + (buildRequested ? "true" : "false") +
         ",\"forcebuild\":" + (forceBuild ? "true" : "false") + "}";
}

// Both flags are assigned from the map, so a key that is absent reads as false instead of keeping
// the flag's earlier value.
void ProxyDbExtended::BuildPolicy::fromJson(const std::string& json) {
  vk::vkVariant::vkVariantMapImpl map;
  vk::json::Json2Variant::Convert(json, map);
  buildRequested = policyFlag(map, "buildrequested");
  forceBuild = policyFlag(map, "forcebuild");
}

// Builds one anonymous plpgsql block that looks for the project and then inserts or updates it, so
// the whole change succeeds or fails as one statement. A null projectProperties leaves the stored
// properties as they are. The properties are passed in clear and encoded here, whereas
// projectStatusJsonB64 must arrive already encoded.
bool ProxyDbExtended::updateOrCreateGenerationProjectStatus(const std::string& projectId, ProjectStatus status,
                                                            const std::string* projectProperties,
                                                            const std::string& projectStatusJsonB64) {
  if (!connection) return false;
  // Local time without a zone offset, stored as text in the form 2024-03-01T14:05:09.
  const std::string now =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
  // A DO block accepts no bound parameters, so the values enter as quoted literals assigned to
  // variables, and the SQL below refers to the variables alone.
  std::string body = "DECLARE\nlRecord RECORD;\nlProjectId TEXT;\nlProjectStatus INTEGER;\nlStatusTS TEXT;\n"
                     "lProjectStatusJsonDocumentBase64 TEXT;\n";
  if (projectProperties) body += "lProjectPropertiesb64 TEXT;\n";
  body += "BEGIN\n";
  body += "lProjectId = " + literal(projectId) + ";\n";
  // The number is sent as a quoted literal; plpgsql converts it when assigning to the INTEGER
  // variable.
  body += "lProjectStatus = " + literal(std::to_string(int(status))) + ";\n";
  if (projectProperties) body += "lProjectPropertiesb64 = " + literal(vk::base64Encode(*projectProperties)) + ";\n";
  body += "lProjectStatusJsonDocumentBase64 = " + literal(projectStatusJsonB64) + ";\n";
  body += "lStatusTS = " + literal(now) + ";\n";
  body +=
      "SELECT projectid FROM \"GenerationAdministration\".\"Projects\" WHERE projectid=lProjectId INTO lRecord;\n"
      "IF NOT FOUND THEN\n"
      "INSERT INTO \"GenerationAdministration\".\"Projects\" (projectid,projectstatus,statuschangetimestamp,"
      "projectstatusjsonb64) VALUES (lProjectId,lProjectStatus,lStatusTS,lProjectStatusJsonDocumentBase64);\n"
      "ELSE\n"
      "UPDATE \"GenerationAdministration\".\"Projects\" SET projectstatus=lProjectStatus, "
      "statuschangetimestamp=lStatusTS,projectstatusjsonb64=lProjectStatusJsonDocumentBase64 WHERE "
      "projectid=lProjectId;\n"
      "END IF;\n";
  // Runs after the insert or update, when the row is sure to exist, so one statement serves new
  // and known projects alike.
  if (projectProperties) {
    body += "UPDATE \"GenerationAdministration\".\"Projects\" SET projectpropertiesb64=lProjectPropertiesb64 WHERE "
            "projectid=lProjectId;\n";
  }
  body += "END;\n";
  if (!execStatement("DO LANGUAGE plpgsql " + vkPgDb::DollarQuoted("\n" + body) + ";")) return false;
  onModification();
  return true;
}

// An unknown project id deletes nothing and still counts as success, with onModification called.
bool ProxyDbExtended::deleteGenerationProjectStatus(const std::string& projectId) {
  if (!connection) return false;
  if (!execStatement("DELETE FROM \"GenerationAdministration\".\"Projects\" WHERE projectid= " + literal(projectId)))
    return false;
  onModification();
  return true;
}

// A proxy in another role has no generation projects to report: it gets an empty map and true,
// even without a connection. The map is emptied before any check, so a failure leaves no entries
// of an earlier call.
bool ProxyDbExtended::getGenerationProjects(std::map<std::string, GenerationProject>& projects) const {
  projects.clear();
  if (role != GeneratorRole) return true;
  if (!connection) return false;
  // The subquery takes the most recently ended build with a nonzero exit code that is not ignored.
  // Exit code 3 with the message "link failed" gives "3 : link failed"; no such build gives an
  // empty text through COALESCE. A later successful build does not hide an earlier failure, since
  // successes are filtered out.
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT projectid, projectstatus, statuschangetimestamp, buildpolicy, projectpropertiesb64, "
      "projectstatusjsonb64,COALESCE((SELECT buildexitcode::text || ' : ' || errormessage FROM "
      "\"GenerationAdministration\".\"BuildResult\" AS b WHERE projectid=p.projectid AND NOT b.ignoreflag AND "
      "b.buildexitcode != 0 ORDER BY endbuildts DESC LIMIT 1 ),'') FROM \"GenerationAdministration\".\"Projects\" "
      "AS p");
  if (!run) return false;
  const vkPgDb::vkPostgreResult& rows = run.rows;
  for (int row = 0; row < rows.getRowCount(); ++row) {
    GenerationProject project;
    project.projectId = rows.getValueAsText(row, 0);
    // The inverse of the int(status) stored by updateOrCreateGenerationProjectStatus. The cast
    // checks no range, and renumbering the enumerators would change the meaning of rows already
    // stored.
    project.status = ProjectStatus(rows.getValueAsInt32(row, 1));
    project.statusChangeTimestamp = rows.getValueAsText(row, 2);
    project.buildPolicy = rows.getValueAsText(row, 3);
    // Decoded here to mirror the encoding on write; the status JSON two lines below stays in
    // base64, as it was handed in.
    project.projectProperties = vk::base64Decode(rows.getValueAsText(row, 4));
    project.projectStatusJsonB64 = rows.getValueAsText(row, 5);
    project.lastBuildError = rows.getValueAsText(row, 6);
    projects[project.projectId] = project;
  }
  return true;
}

// Adds a row for each call and does not look for an earlier one with the same build id. The ignore
// flag is left to the column's default, and onModification is not called.
bool ProxyDbExtended::addBuildResultEntry(const std::string& projectId, const std::string& buildId,
                                          const std::string& operationName, const std::string& startBuildTs,
                                          const std::string& endBuildTs, int32_t exitCode,
                                          const std::string& errorMessage) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "INSERT INTO \"GenerationAdministration\".\"BuildResult\" (buildid,projectid,operationname,startbuildts,"
      "endbuildts,buildexitcode,errormessage) VALUES ($1,$2,$3,$4,$5,$6,$7);",
      {P::Text(buildId), P::Text(projectId), P::Text(operationName), P::Text(startBuildTs), P::Text(endBuildTs),
       P::Int4(exitCode), P::Text(errorMessage)});
  if (!run) vk::vkCritical() << "Fail to register entry in BuildResult table " << run.error;
  return run.ok;
}

// Marks the project's present results, successes included, so that getGenerationProjects reports
// no last error. Results added afterwards are not touched and show up again. A project without
// results also returns true.
bool ProxyDbExtended::ignoreBuildResults(const std::string& projectId) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "UPDATE \"GenerationAdministration\".\"BuildResult\" SET ignoreflag=true WHERE projectid=$1",
      {P::Text(projectId)});
  if (!run) vk::vkCritical() << "ignoreBuildResults error : " << run.error;
  return run.ok;
}

// RETURNING 1 yields a row for each project updated, so the row count tells whether the project
// exists. An unknown project returns false without a log line, unlike a failed statement.
bool ProxyDbExtended::setBuildPolicy(const std::string& projectId, const BuildPolicy& policy) {
  if (!connection) return false;
  if (role != GeneratorRole) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "UPDATE \"GenerationAdministration\".\"Projects\" SET buildpolicy=$2 WHERE projectid=$1 RETURNING 1;",
      {P::Text(projectId), P::Text(policy.toJson())});
  if (!run) {
    vk::vkCritical() << "Failed update build policy for project " << projectId << run.error;
    return false;
  }
  return run.rows.getRowCount() == 1;
}

// The policy is reset before the checks, so a caller that ignores a false result sees no build
// requested and none forced.
bool ProxyDbExtended::getBuildPolicy(const std::string& projectId, BuildPolicy& policy) {
  policy = BuildPolicy();
  if (!connection) return false;
  if (role != GeneratorRole) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT buildpolicy FROM \"GenerationAdministration\".\"Projects\" WHERE projectid=" + literal(projectId));
  if (!run) {
    vk::vkCritical() << "Failed to retrieve build policy for project " << projectId << run.error;
    return false;
  }
  if (run.rows.getRowCount() != 1) return false;
  policy.fromJson(run.rows.getValueAsText(0, 0));
  return true;
}

// Unlike the build policy, this has no role check. A build id that matches no row returns false
// and skips onModification, because nothing changed.
bool ProxyDbExtended::setBuildPackStatus(const std::string& buildId, BuildPackStatus packStatus) {
  if (!connection) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "UPDATE \"ProxyAdministration\".\"Builds\" SET packstatus=$2 WHERE dbnameorbuildid=$1 RETURNING 1;",
      {P::Text(buildId), P::Int4(int32_t(packStatus))});
  if (!run) {
    vk::vkCritical() << "Fail to update build pack status " << run.error;
    return false;
  }
  if (run.rows.getRowCount() != 1) return false;
  onModification();
  return true;
}

}  // namespace proxy
}  // namespace zq
