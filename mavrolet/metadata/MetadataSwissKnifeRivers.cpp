// Elasticsearch rivers: declaring the CouchDB river of a database and waiting for it
// to start.
#include <cstdint>
#include <string>
#include <vector>

#include "mavrolet/metadata/CouchDbNamePattern.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"
#include "mavrolet/metadata/TemplateValues.h"
#include "mavrolet/pgdeploy/MarkerSubstitution.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"
#include "vksystem/vkThread.h"

namespace zq {
namespace deployment {

namespace helpers = vk::http::HttpHelpers;
using Map = vk::vkVariant::vkVariantMapImpl;

namespace {

// The first poll comes after 2 s. The limit is tested only after a failed poll, so with immediate
// answers the wait ends at about the 15th poll, and slow requests lengthen it.
const int kStatusPollMs = 2000;
const int kStatusTimeoutMs = 30000;

// The text of a status error for the log: a text as it is, anything else as JSON,
// masked (the river knows the CouchDB credentials and may quote them).
std::string ErrorText(const vk::vkVariant& error) {
  if (const std::string* text = error.stringPtr()) return helpers::MaskUrlPasswords(*text);
  std::string json;
  vk::json::Json2Variant::Convert(error, json);
  return helpers::MaskUrlPasswords(json);
}

}  // namespace

// Can be called again for the same database: an existing river gives true and is left as it is,
// even when mappingRevision differs from the one it was created with.
bool MetadataSwissKnife::addRiver(const std::string& database, IndexType type, const std::string& mappingRevision) {
  // The name becomes a segment of the river's URLs and a value in its document, so it is checked
  // before any request.
  if (!IsValidIndexName(database)) {
    vk::vkCritical() << "MetadataSwissKnife::addRiver, invalid river name " << database;
    return false;
  }
  // Checked before Elasticsearch is contacted, so no river gets declared for a source that is not
  // there.
  if (!checkDocument(database, std::string(), nullptr)) {
    vk::vkCritical() << "MetadataSwissKnife::addRiver, source database does not exist " << database;
    return false;
  }
  vk::http::HttpConnection& connection = *getElasticSearchConnection();
  const vk::elasticsearch::ESConnectionParameters& es = mImpl->elasticSearchParameters;
  const vk::Url metaUrl = es.toUrl(std::vector<std::string>{"_river", database, "_meta"});
  {
    helpers::HttpResult head;
    if (helpers::HttpHead(connection, metaUrl, head, nullptr)) return true;
    // Only a 404 shows that the river is still to be created. After any other failure its
    // existence is unknown, and going on could overwrite it.
    if (head.getStatusCode() != 404) {
      vk::vkCritical() << "MetadataSwissKnife::addRiver, http error while checking river " << database << " "
                       << head.getStatusCode() << " " << head.getErrorText() << " " << connection.getLastErrorMsg();
      return false;
    }
  }
  // The index type picks the template; a type other than these two ends in false before anything
  // is written.
  const char* resource = type == ProjectIndex ? ":/es/rivertemplate.json"
                         : type == AssetIndex ? ":/assets/rivertemplate.json"
                                              : nullptr;
  if (!resource) return false;
  std::string riverTemplate;
  if (!ReadScriptText(resource, riverTemplate)) {
    vk::vkCritical() << "MetadataSwissKnife::addRiver, internal error: missing resource " << resource;
    return false;
  }

  // The template quotes every marker but the port; escaped values cannot leave their
  // string, and the one pass never reads inserted text again.
  const vk::couch::CouchConnectionParameters& couchDb = mImpl->couchDbParameters;
  // The order of the list is the numbering of the markers: %1 scheme, %2 host, %3 port, %4 user,
  // %5 password, %6 database, %7 mapping revision. Changing it means changing both templates.
  const std::string document = SubstituteMarkers(
      riverTemplate, {JsonStringContent(couchDb.getScheme()), JsonStringContent(couchDb.getHost()),
                      std::to_string(couchDb.getPort()), JsonStringContent(couchDb.getUserName()),
                      JsonStringContent(couchDb.getPassword()), JsonStringContent(database),
                      JsonStringContent(mappingRevision)});
  // Logs the address only, since the document holds the CouchDB password.
  vk::vkDebug("es") << "Create es river " << metaUrl.toDisplayableUrl();
  {
    helpers::HttpResult put;
    // Elasticsearch answers 201 for a new document and 200 for an overwritten one, so the explicit
    // test also refuses a river that appeared after the HEAD request.
    if (!helpers::HttpPutJson(connection, metaUrl, document.data(), document.size(), 201, put, nullptr) ||
        put.getStatusCode() != 201) {
      vk::vkCritical() << "MetadataSwissKnife::addRiver, fail to create river " << database << " "
                       << put.getErrorText() << " " << connection.getLastErrorMsg();
      return false;
    }
  }

  const vk::Url statusUrl = es.toUrl(std::vector<std::string>{"_river", database, "_status"});
  const int64_t startMs = vk::vkSystemUtils::GetTimeBaseMs();
  // Declared outside the loop because the answer that ends the polling is examined after it.
  Map status;
  for (;;) {
    vk::vkThread::msleep(kStatusPollMs);
    helpers::HttpResult result;
    // Every failure, not just a 404, counts as "not started yet" until the time is up.
    if (helpers::HttpGetJson(connection, statusUrl, status, result, nullptr)) break;
    if (vk::vkSystemUtils::GetTimeBaseMs() - startMs > kStatusTimeoutMs) {
      vk::vkCritical() << "MetadataSwissKnife::addRiver, timeout while waiting for river creation " << database;
      return false;
    }
  }
  // Elasticsearch returns the stored document under "_source". A status that exists is not yet a
  // success: the mere presence of "error" in it marks the river as broken.
  const vk::vkVariant* error = status.findPathImpl("_source/error", '/', false, nullptr);
  if (error) {
    vk::vkCritical() << "MetadataSwissKnife::addRiver, river is broken : " << database << " " << ErrorText(*error);
    return false;
  }
  return true;
}

}  // namespace deployment
}  // namespace zq
