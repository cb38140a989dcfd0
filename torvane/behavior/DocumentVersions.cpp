/*
 * Works out which CouchDB documents are missing or outdated for a build. The required ids and
 * their ts come from the build database in one query; the "timestamped" view supplies what CouchDB
 * holds, and its reader passes the rows to a callback that edits the versions map. For a build's
 * check that map starts as the full list of required documents and the rows strike out those that
 * are new enough, so what remains is the work to do.
 */
#include "torvane/behavior/DocumentVersions.h"

#include <QCoreApplication>
#include <vector>

#include "vkhttp/FetchCouchDbView.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {
namespace behavior {

namespace {

constexpr size_t kKeyBatch = 100000;
// Given to each view request, so a list read in several batches can take a multiple of it.
constexpr int kViewTimeoutMs = 300000;
constexpr uint64_t kNoTs = ~uint64_t(0);

// UNION drops repeated pairs of id and ts. The last part has no length test, so an empty id can
// come from there; it is skipped when the rows are read.
const char kRequiredDocumentsQuery[] =
    "(SELECT docid,ts FROM \"Metadata\".\"Parts\" WHERE length(docid) > 0 AND ts IS NOT NULL) UNION "
    "(SELECT linkname,ts FROM \"Metadata\".\"Links\" WHERE length(linkname) > 0 AND ts IS NOT NULL) UNION "
    "(SELECT attacheddocname,ts FROM \"Metadata\".\"AttachedDocuments\" WHERE length(attacheddocname) > 0 AND ts "
    "IS NOT NULL) UNION (SELECT docid, ts FROM \"Metadata\".\"ProjectDocuments\" WHERE ts IS NOT NULL)";

QString tr(const char* text) { return QCoreApplication::translate("SerivanthProxy", text); }

// [revision text, integer ts], or false.
bool readRow(const vk::vkVariant& value, std::string& revision, uint64_t& ts) {
  // An integer of -1 becomes all ones in the cast, the largest uint64_t, so
  // OnRequiredDocumentViewRow takes it as new enough for a given ts.
  const vk::vkVariant::vkVariantListImpl* list = value.listPtr();
  if (!list || list->size() != 2 || !(*list)[0].isString() || (*list)[1].type() != vk::vkVariant::Integer) {
    return false;
  }
  revision = (*list)[0].asString();
  ts = static_cast<uint64_t>((*list)[1].toInteger());
  return true;
}

bool readView(vk::http::HttpConnection& connection, const vk::couch::CouchConnectionParameters& couch,
              const std::string& database, const std::vector<std::string>* keys, vk::couch::CouchDbViewRowCallback row,
              DocumentVersionsMap& versions, QString& error) {
  if (vk::couch::FetchCouchDbView(connection, couch, database, "global", "timestamped", keys, row, &versions, -1,
                                  kViewTimeoutMs, nullptr)) {
    return true;
  }
  error = tr("Failed to download build, cannot get existing couchdb files versions");
  return false;
}

}  // namespace

bool GetRequiredCouchDbDocumentsList(vkPgDb::vkPostgreConnection& connection, RequiredDocumentsMap& required,
                                     QString& error) {
  if (!connection.open(nullptr)) {
    vk::vkCritical() << "GetRequiredCouchDbDocumentsList : Failed to open pg connection " << connection.getLastError();
    error = tr("Cannot connect back to postgres database");
    return false;
  }
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  if (!query.execSynchronous(kRequiredDocumentsQuery)) {
    error = tr("Failed to retrieve partmetadata and linkmetadata documents %1")
                .arg(QString::fromUtf8(query.getLastErrorMsg().c_str()));
    return false;
  }
  const vkPgDb::vkPostgreResult& result = query.getResult();
  for (int row = 0; row < result.getRowCount(); ++row) {
    const std::string id = result.getValueAsText(row, 0);
    if (id.empty()) continue;  // names no document
    required[id] = static_cast<uint64_t>(result.getValueAsInt64(row, 1));
  }
  return true;
}

bool OnTimestampedViewRow(const vk::vkVariant& id, const vk::vkVariant& /*key*/, const vk::vkVariant& value,
                          void* user) {
  std::string revision;
  uint64_t ts = 0;
  if (!readRow(value, revision, ts)) return false;
  (*static_cast<DocumentVersionsMap*>(user))[id.toString()] = tTsFullDocumentRev(ts, revision);
  return true;
}

bool OnRequiredDocumentViewRow(const vk::vkVariant& id, const vk::vkVariant& /*key*/, const vk::vkVariant& value,
                               void* user) {
  std::string revision;
  uint64_t couchTs = 0;
  if (!readRow(value, revision, couchTs)) return false;
  DocumentVersionsMap& versions = *static_cast<DocumentVersionsMap*>(user);
  const auto entry = versions.find(id.toString());
  // An id that is not in the map is no error: true keeps the walk going, false would end it.
  if (entry == versions.end()) return true;
  // With a required ts of 50, a CouchDB ts of 50 or 60 strikes the document out, while 40 keeps it
  // with ts 50 and gives it CouchDB's revision. kNoTs is tested first because a CouchDB ts of all
  // ones would otherwise pass the comparison and remove a document that has to stay.
  if (entry->second.ts != kNoTs && couchTs >= entry->second.ts) {
    versions.erase(entry);
    return true;
  }
  entry->second.fullRev = revision;
  if (entry->second.ts == kNoTs) entry->second.ts = couchTs;
  return true;
}

bool GetAllCouchDbDocumentsVersions(vk::http::HttpConnection& connection,
                                    const vk::couch::CouchConnectionParameters& couch, const std::string& database,
                                    DocumentVersionsMap& versions, bool clearFirst, QString& error) {
  if (clearFirst) versions.clear();
  return readView(connection, couch, database, nullptr, OnTimestampedViewRow, versions, error);
}

void CreateFullRevMap(const RequiredDocumentsMap& required, DocumentVersionsMap& versions) {
  versions.clear();
  // Both maps sort ids the same way, so each entry belongs at the end and the hint saves the
  // search.
  for (const auto& entry : required) versions.emplace_hint(versions.end(), entry.first, tTsFullDocumentRev(entry.second, ""));
}

bool RequestCouchDbDocumentsVersions(vk::http::HttpConnection& connection,
                                     const vk::couch::CouchConnectionParameters& couch, const std::string& database,
                                     const RequiredDocumentsMap& required, DocumentVersionsMap& versions,
                                     QString& error) {
  CreateFullRevMap(required, versions);
  std::vector<std::string> batch;
  batch.reserve(kKeyBatch);
  // Runs over required because the callback erases from versions between and during the batches.
  // 250000 ids make two full batches and a rest of 50000. When a batch fails, versions is left
  // partly reduced.
  for (const auto& entry : required) {
    batch.push_back(entry.first);
    if (batch.size() == kKeyBatch) {
      if (!readView(connection, couch, database, &batch, OnRequiredDocumentViewRow, versions, error)) return false;
      batch.clear();
    }
  }
  // With no ids, or exactly 200000, nothing is left over here, and no request with an empty key
  // list goes out.
  if (batch.empty()) return true;
  return readView(connection, couch, database, &batch, OnRequiredDocumentViewRow, versions, error);
}

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
