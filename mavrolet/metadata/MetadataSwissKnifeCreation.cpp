// Project and asset databases, created whole from the templates of the resource
// bundle, or removed again.
#include <string>
#include <vector>

#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"
#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "mavrolet/metadata/TemplateValues.h"
#include "mavrolet/pgdeploy/MarkerSubstitution.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "vkhttp/HttpHelpers.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace deployment {

namespace helpers = vk::http::HttpHelpers;

namespace {

// Builds a project or asset database as an all-or-nothing operation. Each starts from
// createEmptyDb, then initializeDocument turns bundled templates into documents and PUTs them one
// after another. The first failure stops the sequence and the new database is deleted again, so a
// false return is not meant to leave a half-filled one. An asset database also gets its
// Elasticsearch index, which is removed along with it on failure.
const char kDataVersion[] = "5.0";
const char kSecurityTemplate[] = ":/couchdb/security/securityobject.json";

// The prefix and the kind are joined by a colon, the same form GetRequiredCouchDocuments lists.
std::string ProjectDocumentId(const char* kind) { return std::string(kProjectDocumentPrefix) + ":" + kind; }

// The security object's markers stand bare in its arrays: complete JSON strings.
std::vector<std::string> SecurityArguments(const std::string& role) {
  // The order matters, as SubstituteMarkers receives the values by position: for the role "demo"
  // the first is "demo_admin" and the second "demo", each with its JSON quotes.
  return {JsonString(role + "_admin"), JsonString(role)};
}

}  // namespace

// Reads the template, fills in the arguments and PUTs the result. The database must exist already.
// An empty argument list suits templates that need no values.
bool MetadataSwissKnife::initializeDocument(const std::string& database, const std::string& documentId,
                                            const std::string& templatePath,
                                            const std::vector<std::string>& arguments) {
  std::string templateText;
  // The templates belong to the application's resources, so a failed read is logged as an internal
  // error and nothing is sent.
  if (!ReadScriptText(templatePath, templateText)) {
    vk::vkCritical() << "Internal error: missing resource " << templatePath;
    return false;
  }
  const std::string document = SubstituteMarkers(templateText, arguments);
  helpers::HttpResult result;
  // The status argument is 0 here, not 201 as in createEmptyDb, because two codes are good:
  // CouchDB answers 200 for "_security" and 201 for an ordinary document.
  const bool sent = helpers::HttpPutJson(*getCouchDbConnection(),
                                         mImpl->couchDbParameters.toDocumentUrl(database, documentId),
                                         document.data(), document.size(), 0, result, nullptr);
  if (sent && (result.getStatusCode() == 200 || result.getStatusCode() == 201)) return true;
  vk::vkCritical() << "initializeDocument (" << documentId << ") error " << result.getStatusCode() << " "
                   << result.getErrorText() << " " << result.getLoggableAnswerText();
  return false;
}

// Both kinds of project get the design document, the security object and the project status; a
// generator project gets four more documents.
bool MetadataSwissKnife::createProjectDb(const std::string& database, bool generator) {
  // Kept apart from `complete`, since only a database made by this call may be deleted at the end.
  // If creation fails because the name is taken, the existing data stays untouched.
  const bool created = createEmptyDb(database);
  bool complete =
      created && initializeDocument(database, "_design/global", ":/couchdb/design/global.json", {}) &&
      initializeDocument(database, "_security", kSecurityTemplate, SecurityArguments(database)) &&
      initializeDocument(database, ProjectDocumentId("projectstatus"),
                         ":/couchdb/template/projectdocument_projectstatus.json",
                         {kDataVersion, std::to_string(vk::vkSystemUtils::GetIdealThreadCount())});
  if (complete && generator) {
    for (const char* kind : {"defaultsettings", "scripts", "converterscripts", "indexmapping"}) {
      complete = initializeDocument(database, ProjectDocumentId(kind),
                                    std::string(":/couchdb/template/projectdocument_") + kind + ".json",
                                    {kDataVersion});
      // Stops at the first failure; going on would let a later success overwrite `complete`.
      if (!complete) break;
    }
  }
  vk::vkDebug("cdb") << (complete ? "Create " : "Fail to create ") << (generator ? "Generator " : "Proxy ")
                     << "project couchdb '" << database << "'";
  if (created && !complete) deleteCouchDb(database);
  return complete;
}

// The security names come from `role`, not from the database name, so an asset database can share
// the roles of its project.
bool MetadataSwissKnife::createAssetDb(const std::string& database, const std::string& role) {
  // Returns without clean-up, as nothing has been created yet.
  if (!createEmptyDb(database)) return false;
  // The index comes last, so no Elasticsearch work is done for a database whose documents could
  // not be written.
  if (initializeDocument(database, "_security", kSecurityTemplate, SecurityArguments(role)) &&
      initializeDocument(database, "_design/global", ":/assets/global.json", {}) &&
      createESIndex(database, AssetIndex, false)) {
    return true;
  }
  deleteCouchDb(database);
  // Also suits the case where the index was never made, because the removals accept a 404.
  deleteESIndex(database);
  return false;
}

}  // namespace deployment
}  // namespace zq
