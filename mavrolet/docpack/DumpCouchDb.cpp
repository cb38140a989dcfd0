/*
 * Lists document ids with their recorded timestamps from PostgreSQL, has several threads fetch the
 * documents from CouchDB and writes them into one pack. The thread that queues ids and the fetch
 * callback share a context guarded by its mutex. An id enters expectedTs before it is requested
 * and leaves it when its document arrives, so an empty map at the end shows that no listed
 * document is missing. The conf documents follow through the same getter. The pack is closed, and
 * so kept, only if the fetch succeeded, no error was recorded and that map is empty.
 */
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mavrolet/docpack/CouchDocumentPack.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "vkdocpack/JsonDocumentPackWriter.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/MultiThreadedDocumentGetter.h"
#include "vkjson/Json2Variant.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"
#include "vksystem/vkThread.h"

namespace zq {
namespace server {

namespace {

using Getter = vk::couch::MultiThreadedDocumentGetter;
using TimestampMap = std::map<std::string, int64_t>;

// Ids per request to the getter: 2500 listed ids give two batches of 1000 inside the row loop and
// a last one of 500 after it.
constexpr size_t kIdBatch = 1000;

// UNION removes equal pairs of id and ts, but an id that two tables list with different ts values
// still comes back twice. MergeExpected and the `written` set allow for that.
const char* const kListedDocumentsQuery =
    "(SELECT docid, ts FROM \"Metadata\".\"Parts\" WHERE ts IS NOT NULL) UNION "
    "(SELECT linkname, ts FROM \"Metadata\".\"Links\" WHERE ts IS NOT NULL) UNION "
    "(SELECT attacheddocname, ts FROM \"Metadata\".\"AttachedDocuments\" WHERE ts IS NOT NULL) UNION "
    "(SELECT docid, ts FROM \"Metadata\".\"ProjectDocuments\" WHERE ts IS NOT NULL)";

// Shared between the queueing thread and the callbacks. While callbacks can run, the other
// members, and the writer's addDocument, are used only with `mutex` held; the writer pointer
// itself is set before the getter exists.
struct DumpCouchDbContext {
  JsonDocumentPackWriter* writer = nullptr;
  std::string firstError;
  vk::vkMutex mutex;
  TimestampMap expectedTs;
  // Ids already in the pack: an id listed again after its document arrived is
  // fetched and checked again, but never written twice.
  std::set<std::string> written;
};

void DumpCouchDbDocumentCallback(Getter* getter, const std::string& id, const vk::vkVariant::vkVariantMapImpl& document,
                                 const std::string& error, Getter::DocumentResult result, void* userData, void*) {
  auto* context = static_cast<DumpCouchDbContext*>(userData);
  // Only DocumentError stores a message and cancels the rest. A listed id that ends in another way
  // without a document stays in expectedTs, and that alone makes the dump fail at the end.
  if (result != Getter::DocumentDelivered) {
    if (result == Getter::DocumentError) {
      {
        vk::vkMutexLocker locker(context->mutex);
        // Keeps the first message only; it is logged once, after the wait.
        if (context->firstError.empty()) context->firstError = error;
      }
      getter->cancel();
    }
    return;
  }
  std::string text;
  // The conversion and the checks of "ts" run without the lock, so callbacks wait for each other
  // only around the map, the set and the writer.
  if (!vk::json::Json2Variant::Convert(document, text)) {
    vk::vkCritical() << "Failed to stream document in json " << id;
    getter->cancel();
    return;
  }
  auto ts = document.find("ts");
  if (ts == document.end()) {
    vk::vkCritical() << "Document has no timestamp " << id;
    getter->cancel();
    return;
  }
  if (ts->second.type() != vk::vkVariant::Integer) {
    vk::vkCritical() << "Document has no valid timestamp type " << id;
    getter->cancel();
    return;
  }
  const int64_t documentTs = ts->second.toInteger();
  // Held to the end of the function, so documents enter the pack one at a time.
  vk::vkMutexLocker locker(context->mutex);
  auto expected = context->expectedTs.find(id);
  // An id without an entry, such as a conf document or a repeat whose entry is already gone, has
  // no timestamp to meet. Otherwise a newer document passes: with 100 expected, 120 is written and
  // 90 cancels the dump.
  if (expected != context->expectedTs.end()) {
    const int64_t expectedTs = expected->second;
    context->expectedTs.erase(expected);
    if (documentTs < expectedTs) {
      vk::vkCritical() << "Failed to retrieve document due to timestamp inconsistency : " << id << " has timestamp "
                       << documentTs << " but " << expectedTs << " is expected";
      getter->cancel();
      return;
    }
  }
  if (!context->written.insert(id).second) return;
  if (!context->writer->addDocument(text)) {
    vk::vkCritical() << "Failed to write document in output stream " << id;
    getter->cancel();
  }
}

// Must run before the batch is requested, because a callback may come at once and looks for its id
// here. The swap avoids copying when no earlier id is still awaited. An id still awaited keeps its
// first value: 5 in the map stays 5 when the batch brings 7.
void MergeExpected(DumpCouchDbContext& context, TimestampMap& batchTimestamps) {
  vk::vkMutexLocker locker(context.mutex);
  if (context.expectedTs.empty())
    context.expectedTs.swap(batchTimestamps);
  else
    context.expectedTs.insert(batchTimestamps.begin(), batchTimestamps.end());  // present ids keep theirs
  batchTimestamps.clear();
}

// Has the server bring the conf view up to date, or reads every conf document.
void GetConfs(const vk::couch::CouchConnectionParameters& couchParameters, const std::string& database,
              std::vector<vk::vkVariant::vkVariantMapImpl>& confs, bool updateOnly) {
  zq::deployment::MetadataSwissKnife knife(nullptr, couchParameters, nullptr,
                                           vk::elasticsearch::ESConnectionParameters());
  knife.getConfs(database, confs, updateOnly);
}

}  // namespace

bool DumpCouchDbUtf8(const vk::couch::CouchConnectionParameters& couchParameters, const std::string& database,
                     const vkPgDb::vkPostgreConnectionParameters& buildDatabase, const std::string& path,
                     vk::vkIoDeviceDelegable::DelegableType deviceType, int compressionLevel) {
  // Declared first and so destroyed last, since callbacks reach it through their userData pointer.
  DumpCouchDbContext context;
  // Declared before the getter, so the getter (and its threads) ends first. A writer
  // destroyed without its close leaves no pack.
  JsonDocumentPackWriter writer;
  if (!writer.initJsonDocumentPack(path, deviceType, compressionLevel)) return false;
  context.writer = &writer;
  Getter getter(couchParameters, database, DumpCouchDbDocumentCallback, &context, nullptr, nullptr,
                vk::vkSystemUtils::GetIdealThreadCount(), 50, Getter::DocContentFull);
  {
    std::vector<vk::vkVariant::vkVariantMapImpl> none;
    GetConfs(couchParameters, database, none, true);
  }
  {
    vkPgDb::vkPostgreConnection connection;
    connection.setParameters(buildDatabase);
    if (!connection.open()) {
      vk::vkCritical() << "DumpCouchDb : Fail to open pg connection " << connection.getLastError();
      return false;
    }
    vkPgDb::vkPostgreSynchronousBinaryQuery query(connection);
    if (!query.execSynchronous(kListedDocumentsQuery)) {
      vk::vkCritical() << "DumpCouchDb : Fail to retrieve partmetadata and linkmetadata documents "
                       << query.getLastErrorMsg();
      return false;
    }
    const vkPgDb::vkPostgreResult& rows = query.getResult();
    TimestampMap batchTimestamps;
    std::list<std::string> batch;
    for (int row = 0; row < rows.getRowCount(); ++row) {
      std::string id = rows.getValueAsText(row, 0);
      // An empty id names the database itself, no document.
      if (id.empty()) continue;
      // Copies the id, which the next line moves away. An id repeated within one batch keeps its
      // first timestamp here but is requested twice.
      batchTimestamps.emplace(id, rows.getValueAsInt64(row, 1));
      batch.push_back(std::move(id));
      if (batch.size() == kIdBatch) {
        MergeExpected(context, batchTimestamps);
        getter.requestDocuments(batch);
        batch.clear();
      }
    }
    // Hands over what is left after the last full batch, with the timestamps again ahead of the
    // request.
    MergeExpected(context, batchTimestamps);
    getter.requestDocuments(batch);
  }
  std::vector<vk::vkVariant::vkVariantMapImpl> confs;
  GetConfs(couchParameters, database, confs, false);
  std::list<std::string> confIds;
  // Only the ids of these documents are used; the getter fetches them again and the callback
  // writes them. They have no entry in expectedTs unless the query listed them, yet each still
  // needs an integer "ts".
  for (const vk::vkVariant::vkVariantMapImpl& conf : confs) {
    auto id = conf.find("_id");
    const std::string text = id != conf.end() ? id->second.toString() : std::string();
    if (!text.empty()) confIds.push_back(text);
  }
  getter.requestDocuments(confIds);

  const bool fetched = getter.waitUntilAllJobsAreDone(nullptr);
  // No callback runs any more: the context is read without the lock. A pack that
  // misses a document is never closed, so it never stands under its name.
  const bool complete = fetched && context.firstError.empty() && context.expectedTs.empty();
  const bool closed = complete && writer.closeJsonDocumentPack();
  if (!context.firstError.empty()) vk::vkCritical() << "Couch error " << context.firstError;
  return closed;
}

}  // namespace server
}  // namespace zq
