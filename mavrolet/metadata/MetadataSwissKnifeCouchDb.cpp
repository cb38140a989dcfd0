// CouchDB databases and documents.
#include <string>
#include <vector>

#include "mavrolet/metadata/CouchDbNamePattern.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"
#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "vkhttp/FetchCouchDbView.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace deployment {

namespace helpers = vk::http::HttpHelpers;

namespace {

// Runs the CouchDB side of the class over HTTP: testing, creating, deleting and listing databases,
// and reading the "conf" view. The calls share the connection from getCouchDbConnection() and the
// parameters held in mImpl, and a raw status code often decides the outcome where the helper's own
// result would be too strict. createEmptyDb leans on isCouchDbExists, itself a checkDocument call,
// to confirm a doubtful creation. getConfs hands its output vector to KeepConfDocument, which
// fills it row by row.
const int kConfViewTimeoutMs = 300000;

// Row callback of getConfs. `user` must be the address of a vector of maps, since the cast below
// cannot check it. The id and key are ignored, and the document is copied, so the result does not
// depend on the row's lifetime.
bool KeepConfDocument(const vk::vkVariant& /*id*/, const vk::vkVariant& /*key*/, const vk::vkVariant& value,
                      void* user) {
  // A row whose value is not a map adds nothing, yet still returns true like the others.
  if (const vk::vkVariant::vkVariantMapImpl* document = value.mapPtr()) {
    static_cast<std::vector<vk::vkVariant::vkVariantMapImpl>*>(user)->push_back(*document);
  }
  return true;
}

}  // namespace

// "demo" gives "demo_assets".
std::string MetadataSwissKnife::ComputeAssetDbName(const std::string& name) { return name + "_assets"; }

// Appends eight ids and leaves what the list already holds, so a caller that reuses a vector must
// clear it first.
void MetadataSwissKnife::GetRequiredCouchDocuments(std::vector<std::string>& list) {
  list.push_back("_security");
  list.push_back("_design/global");
  for (const char* kind :
       {"projectstatus", "defaultsettings", "scripts", "converterscripts", "indexmapping", "effectivities"}) {
    // Starting from a std::string makes both + operators concatenate text.
    list.push_back(std::string(kProjectDocumentPrefix) + ":" + kind);
  }
}

// True only for a 200. A false result alone does not say why: `notFound`, when given, is set for a
// 404 only, so a refused request or a server that gives no answer leaves it false and must not be
// read as a missing document.
bool MetadataSwissKnife::checkDocument(const vk::couch::CouchConnectionParameters& server,
                                       const std::string& database, const std::string& documentId,
                                       bool* notFound) {
  // Reset before the request, so that a value left by an earlier call cannot pass for a 404.
  if (notFound) *notFound = false;
  helpers::HttpResult result;
  // Only the status counts: the exchange's own flag would also refuse a 200 that
  // libvkHttp found fault with.
  helpers::HttpHead(*getCouchDbConnection(), server.toDocumentUrl(database, documentId), result, nullptr);
  if (result.getStatusCode() == 200) return true;
  if (result.getStatusCode() == 404 && notFound) *notFound = true;
  return false;
}

// Same check against the server this object was made for.
bool MetadataSwissKnife::checkDocument(const std::string& database, const std::string& documentId,
                                       bool* notFound) {
  return checkDocument(mImpl->couchDbParameters, database, documentId, notFound);
}

// False covers a failed request as well as an absent database, because no notFound flag is asked
// for.
bool MetadataSwissKnife::isCouchDbExists(const std::string& database) {
  return checkDocument(mImpl->couchDbParameters, database, std::string(), nullptr);
}

// Fails when the database already exists, as CouchDB then answers 412 instead of 201.
// createProjectDb and createAssetDb depend on this: they delete on failure only what this call has
// just created.
bool MetadataSwissKnife::createEmptyDb(const std::string& database) {
  // Checked before the name becomes part of a URL; nothing is sent for a refused name.
  if (!IsValidCouchDbName(database)) {
    vk::vkCritical() << "Invalid database name " << database;
    return false;
  }
  helpers::HttpResult result;
  if (helpers::HttpPutJson(*getCouchDbConnection(), mImpl->couchDbParameters.toDatabaseUrl(database), nullptr, 0,
                           201, result, nullptr)) {
    return true;
  }
  // The helper can report failure although the server answered 201. A separate HEAD then settles
  // whether the database is there.
  if (result.getStatusCode() == 201 && isCouchDbExists(database)) return true;
  vk::vkCritical() << "createEmptyDB error " << result.getStatusCode() << " " << result.getErrorText() << " "
                   << result.getLoggableAnswerText();
  return false;
}

// Deleting twice is harmless to the result: a 404 counts as success, because the wanted state is
// reached.
bool MetadataSwissKnife::deleteCouchDb(const std::string& database) {
  // An empty name would address the server itself.
  if (database.empty()) return false;
  helpers::HttpResult result;
  // The helper's return value is dropped on purpose of the switch, which needs the exact status.
  helpers::HttpDelete(*getCouchDbConnection(), mImpl->couchDbParameters.toDatabaseUrl(database), result, nullptr);
  switch (result.getStatusCode()) {
    case 200:
      vk::vkDebug("cdb") << "Couchdb '" << database << "' was deleted";
      return true;
    case 404:
      vk::vkDebug("cdb") << "Couchdb '" << database << "' was already deleted";
      return true;
    case 0:  // no answer: the caller sees the failure, there is no server word to log
      return false;
    default:
      vk::vkCritical() << "deleteCouchDb error " << result.getStatusCode() << " " << result.getErrorText();
      return false;
  }
}

// With `clear` false the names are appended, which lets a caller gather several lists. On failure
// nothing is added, but a requested clear has already taken place.
bool MetadataSwissKnife::getAllCouchDbs(std::vector<std::string>& names, bool clear) {
  if (clear) names.clear();
  std::string text;
  helpers::HttpResult result;
  vk::vkVariant::vkVariantListImpl databases;
  // The text is parsed only if the GET succeeded; either failure ends in the same warning.
  if (!helpers::HttpGetJson(*getCouchDbConnection(), mImpl->couchDbParameters.toUrl("_all_dbs"), text, result,
                            nullptr) ||
      !vk::json::Json2Variant::Convert(text, databases)) {
    vk::vkWarning() << "Failed to retrieve couch database list";
    return false;
  }
  for (const vk::vkVariant& database : databases) {
    // An entry that is not a string is skipped. For ["_users", "demo", "demo_assets"] the last two
    // are kept: asset databases are listed along with project ones.
    const std::string* name = database.stringPtr();
    // System databases ("_replicator", "_users", "_global_changes", ...) are never
    // project databases, which clean-up code deletes by this list.
    if (name && (name->empty() || (*name)[0] != '_')) names.push_back(*name);
  }
  return true;
}

// Replaces the content of `documents`. With requestUpdateOnly the view is called with 0 for both
// numeric arguments, where a full read passes -1 and kConfViewTimeoutMs, that is 300000 ms or five
// minutes. The return value is that of the view call in both modes.
bool MetadataSwissKnife::getConfs(const std::string& database, std::vector<vk::vkVariant::vkVariantMapImpl>& documents,
                                  bool requestUpdateOnly) {
  documents.clear();
  // Taken before the request, so the logged duration covers the transfer and the callbacks too.
  const int64_t startMs = vk::vkSystemUtils::GetTimeBaseMs();
  const bool read = vk::couch::FetchCouchDbView(*getCouchDbConnection(), mImpl->couchDbParameters, database, "global",
                                                "conf", nullptr, KeepConfDocument, &documents,
                                                requestUpdateOnly ? 0 : -1, requestUpdateOnly ? 0 : kConfViewTimeoutMs,
                                                nullptr);
  // The view hands rows out as they arrive: a call that fails part way through
  // leaves none of them.
  if (!read) documents.clear();
  if (requestUpdateOnly) {
    vk::vkDebug("conf") << "Request conf view update of " << database;
  } else {
    vk::vkDebug("conf") << "Retrieve " << documents.size() << " conf of '" << database << "' in "
                        << (vk::vkSystemUtils::GetTimeBaseMs() - startMs) << "ms";
  }
  return read;
}

}  // namespace deployment
}  // namespace zq
