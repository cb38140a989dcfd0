/*
 * Reads the state of a project's CouchDB database and Elasticsearch index over HTTP and turns the
 * JSON answers into flags, statuses and sequence numbers. RetrieveProjectsVersions calls
 * RetrieveProjectVersions for each entry, which takes the CouchDB half from
 * LoadProjectStatusFromCdb and reads the index settings itself. The sequence, refresh and row
 * functions stand apart from that path, and nothing is kept between calls. Missing JSON fields are
 * not errors in themselves: they turn into empty text or a default, and the later comparison or
 * parse decides.
 */
#include "torvane/behavior/ProjectVersions.h"

#include <QString>
#include <QVariantMap>

#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "torvane/proxydb/ProxyDbGenerationProject.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkBase64.h"
#include "vksystem/vkStringUtils.h"

namespace zq {
namespace proxy {
namespace behavior {

namespace helpers = vk::http::HttpHelpers;

namespace {

// The keys of a CouchDB listing row, made once when the library is loaded.
const std::string kKeyKey = "key";
const std::string kErrorKey = "error";
const std::string kValueKey = "value";
const std::string kRevKey = "rev";

// An absent field arrives as an invalid QVariant, whose text is empty, so callers need no check of
// their own.
std::string utf8(const QVariant& value) { return value.toString().toUtf8().toStdString(); }

// A value that is no map gives an empty map, which lets nested lookups be chained without testing
// each level.
QVariantMap mapOf(const QVariant& value) { return value.toMap(); }

// A text as it is, another type in its text form, the empty text when absent.
std::string textOf(const vk::vkVariant::vkVariantMapImpl& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second.toString();
}

}  // namespace

ProjectDbsStatus::ProjectDbsStatus()
    : status(0), couchDocFound(false), couchVersionOk(false), esIndexFound(false), esVersionOk(false) {}

std::string ProjectStatusDocumentId() { return std::string(zq::deployment::kProjectDocumentPrefix) + ":projectstatus"; }

bool RetrieveProjectStatusAndRev(vk::http::HttpConnection& connection, const vk::Url& database,
                                 std::string& revision, ProjectStatus& status) {
  // Reset before the request because the early return below writes neither output.
  revision.clear();
  status = 0;
  QVariantMap answer;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(connection, database.toUrl(ProjectStatusDocumentId()), answer, result, nullptr)) {
    return false;
  }
  // A document that was read but lacks "_rev" still ends in true, with an empty revision.
  revision = utf8(answer.value("_rev"));
  status = ProxyDb::ProjectStatusFromString(utf8(answer.value("status")));
  return true;
}

bool ExtractCouchRevision(const std::string& revision, uint64_t& number) {
  const size_t dash = revision.find('-');
  if (dash == std::string::npos) return false;
  // Seeded with the caller's number because the local is written back even when the parse fails.
  unsigned long value = number;
  const bool read = vk::vkStringUtils::parseVal<unsigned long>(revision.substr(0, dash), value);
  number = value;
  return read;
}

// Checks the whole shape of the row before it hands out the id. For example {"key": "a", "value":
// {"rev": "3-x"}} gives id "a", number 3 and fullRevision "3-x".
bool ParseCouchRow(const vk::vkVariant& row, std::string& id, std::string& fullRevision, uint64_t& number) {
  id.clear();
  number = 0;
  const vk::vkVariant::vkVariantMapImpl* map = row.mapPtr();
  // Only the presence of "error" counts, whatever value it has; the null test must come first.
  if (!map || map->count(kErrorKey)) return false;
  const auto key = map->find(kKeyKey);
  const auto value = map->find(kValueKey);
  // The order matters: each iterator is compared with end() before it is dereferenced.
  if (key == map->end() || !key->second.isString() || value == map->end() || !value->second.isMap()) return false;
  const auto rev = value->second.asMap().find(kRevKey);
  if (rev == value->second.asMap().end() || !rev->second.isString()) return false;
  // The number is parsed before fullRevision and id are assigned, so a revision that cannot be
  // read leaves both unassigned.
  if (!ExtractCouchRevision(rev->second.asString(), number)) return false;
  fullRevision = rev->second.asString();
  id = key->second.asString();
  return true;
}

bool RetrieveProjectESRiverSequenceNumber(vk::http::HttpConnection& connection, const std::string& projectId,
                                          const vk::elasticsearch::ESConnectionParameters& es, uint64_t& sequence) {
  sequence = 0;
  QVariantMap answer;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(connection, es.toUrl(std::vector<std::string>{"_river", projectId, "_seq"}), answer,
                            result, nullptr)) {
    return true;  // no sequence document yet: the river has read nothing
  }
  // Walks _source, couchdb, last_seq; a gap at any level ends as empty text and is refused by the
  // next line.
  const QString text = mapOf(mapOf(answer.value("_source")).value("couchdb")).value("last_seq").toString();
  if (text.isEmpty()) return false;
  bool isNumber = false;
  const qulonglong value = text.toULongLong(&isNumber);
  // "1234" gives 1234 and true, while text such as "12-abc" gives 0 and false.
  sequence = isNumber ? value : 0;
  return isNumber;
}

bool RefreshProjectESIndex(vk::http::HttpConnection& connection, const std::string& projectId,
                           const vk::elasticsearch::ESConnectionParameters& es) {
  helpers::HttpResult result;
  return helpers::HttpPostJson(connection, es.toUrl(std::vector<std::string>{projectId, "_refresh"}), nullptr, 0, 200,
                               result, nullptr);
}

bool RetrieveProjectSequenceNumber(vk::http::HttpConnection& connection, const vk::Url& database,
                                   uint64_t& sequence) {
  sequence = 0;
  QVariantMap answer;
  helpers::HttpResult result;
  // Newest change first and only one of them, so the answer stays small however long the feed is.
  const bool read = helpers::HttpGetJson(
      connection, database.toUrl("_changes", {{"descending", "true"}, {"limit", "1"}}), answer, result, nullptr);
  if (read) sequence = answer.value("last_seq").toULongLong();
  return read;
}

std::string ComputeProjectStatusJsonLightB64(const vk::vkVariant::vkVariantMapImpl& document) {
  // The keys are erased from a copy, as the caller's document is const. Only top-level keys go;
  // the same names deeper in the document stay, and erasing an absent key does nothing.
  vk::vkVariant::vkVariantMapImpl light = document;
  for (const char* key : {"buildparameters", "_id", "_rev", "ts", "subtype", "type"}) light.erase(key);
  std::string text;
  vk::json::Json2Variant::Convert(light, text, false);
  return vk::base64Encode(text);
}

void LoadProjectStatusFromCdb(vk::http::HttpConnection& connection, const vk::couch::CouchConnectionParameters& couch,
                              const std::string& projectId, ProxyDb::GenerationProject& project, bool& documentFound,
                              bool& versionOk) {
  documentFound = false;
  versionOk = false;
  const vk::Url url = couch.toDocumentUrl(projectId, ProjectStatusDocumentId());
  // Set before the request, so the project is named even when its document cannot be read.
  project.projectId = projectId;
  vk::vkVariant::vkVariantMapImpl answer;
  helpers::HttpResult result;
  if (!helpers::HttpGetJson(connection, url, answer, result, nullptr)) return;
  documentFound = true;
  // Taken before the version check: a document of another data version still reports its status,
  // but none of the fields below.
  project.status = ProxyDb::ProjectStatusFromString(textOf(answer, "status"));
  versionOk = textOf(answer, "version") == kCurrentDataVersion;
  if (!versionOk) return;
  // The path steps into the nested "connectorstatus" map, and a missing entry counts as true.
  project.isBuildable = answer.getValuePath("connectorstatus/isbuildable", vk::vkVariant(true)).toBool();
  project.needRebuild = answer.getValuePath("connectorstatus/needrebuild", vk::vkVariant(true)).toBool();
  project.projectStatusJsonB64 = ComputeProjectStatusJsonLightB64(answer);
}

void RetrieveProjectVersions(vk::http::HttpConnection& couchConnection, vk::http::HttpConnection& esConnection,
                             const vk::couch::CouchConnectionParameters& couch,
                             const vk::elasticsearch::ESConnectionParameters& es, const std::string& projectId,
                             ProjectDbsStatus& status) {
  // A scratch object: only its status is passed on, the other loaded fields are dropped with it.
  ProxyDb::GenerationProject project;
  LoadProjectStatusFromCdb(couchConnection, couch, projectId, project, status.couchDocFound, status.couchVersionOk);
  status.status = project.status;

  QVariantMap settings;
  helpers::HttpResult result;
  // Asked whatever the CouchDB half found, so the index flags do not depend on the status
  // document.
  if (helpers::HttpGetJson(esConnection, es.toUrl(std::vector<std::string>{projectId, "_settings"}), settings, result,
                           nullptr)) {
    status.esIndexFound = true;
    // The answer is keyed by index name, here the project id: {"p1": {"settings": {"index":
    // {"projectversion": "5.0"}}}} yields "5.0" for project p1.
    const QVariant version =
        mapOf(mapOf(mapOf(settings.value(QString::fromStdString(projectId))).value("settings")).value("index"))
            .value("projectversion");
    // An index without the setting gives empty text, so it is found but not current.
    status.esVersionOk = utf8(version) == kCurrentDataVersion;
  } else {
    // Cleared explicitly, since the caller's entry may still hold an earlier reading.
    status.esIndexFound = false;
    status.esVersionOk = false;
  }
}

void RetrieveProjectsVersions(vk::http::HttpConnection& couchConnection, vk::http::HttpConnection& esConnection,
                              const vk::couch::CouchConnectionParameters& couch,
                              const vk::elasticsearch::ESConnectionParameters& es, ProjectDbsStatusMap& projects) {
  // Entries are updated in place, one project after the other; an unreachable store only shows in
  // that entry's flags and does not stop the loop.
  for (auto& entry : projects) RetrieveProjectVersions(couchConnection, esConnection, couch, es, entry.first, entry.second);
}

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
