/*
 * Uploads the documents of a pack into a CouchDB database, either with their own revisions or only
 * where they are newer than the server's copy. A restore reads the pack twice: the first pass only
 * checks the documents, the second gathers them into batches for an uploader that works with
 * several threads. The pack reader drives both passes through onPackBegin, onDocument and
 * onPackEnd, where false means refusal or failure. In the timestamp form, a server view first
 * thins out each batch and supplies the revisions to replace.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mavrolet/docpack/CouchDocumentPack.h"
#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "vkdocpack/JsonDocumentPackReader.h"
#include "vkhttp/FetchCouchDbView.h"
#include "vkhttp/MultiThreadedDocumentUploader.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkHighResTimer.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkSystemUtils.h"

namespace zq {
namespace server {

namespace {

using DocumentMap = vk::vkVariant::vkVariantMapImpl;

// With start position 0, rfind can match only at the beginning, so a long text is not searched
// through.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A pack document the restores accept: one JSON object with a text "_id" that names
// neither a design document (which carries server-side code) nor a local one, and a
// "ts", where it has one, that is an integer. On true `document` holds it.
bool ReadAcceptableDocument(const char* text, size_t length, DocumentMap& document, std::string& reason) {
  if (!vk::json::Json2Variant::Convert(text, length, document)) {
    // Each reason completes the line "document N is ..." that PackContentCheck logs.
    reason = "not one JSON object";
    return false;
  }
  auto id = document.find("_id");
  if (id == document.end() || !id->second.isString() || id->second.asString().empty()) {
    reason = "no document id";
    return false;
  }
  const std::string& name = id->second.asString();
  if (StartsWith(name, "_design/") || StartsWith(name, "_local/")) {
    reason = "a design or local document: " + name;
    return false;
  }
  auto ts = document.find("ts");
  // A document without "ts" is accepted; the timestamp form then counts it as 0.
  if (ts != document.end() && ts->second.type() != vk::vkVariant::Integer) {
    reason = "\"ts\" is not an integer: " + name;
    return false;
  }
  return true;
}

// Reads a pack once to refuse it whole, before anything is sent, when one of its
// documents is not acceptable.
class PackContentCheck : public JsonDocumentPackReader {
 public:
  PackContentCheck(const std::string& path, size_t maxDocumentBytes)
      : JsonDocumentPackReader(maxDocumentBytes), mPath(path) {}
  bool check() { return readJsonDocumentPack(mPath); }

 protected:
  bool onPackBegin(uint32_t, uint64_t) override { return true; }
  bool onDocument(const char* text, size_t length) override {
    DocumentMap document;
    std::string reason;
    // Raised before the check, so the first document is reported as number 1.
    ++mIndex;
    if (ReadAcceptableDocument(text, length, document, reason)) return true;
    vk::vkCritical() << "Document pack " << mPath << " refused: document " << mIndex << " is " << reason;
    return false;
  }
  bool onPackEnd() override { return true; }

 private:
  // A reference, so the path must outlive the object; the restores use it within a single
  // statement.
  const std::string& mPath;
  uint64_t mIndex = 0;
};

void LogUpload(uint64_t totalDocuments, const vk::vkHighResTimer& timer) {
  const double elapsed = timer.getElapsedTimeInMilliSec();
  // Documents times 1000 over milliseconds gives documents per second: 500 in 2000 ms is 250. An
  // elapsed time of 0 gives rate 0 instead of a division by zero.
  const uint32_t rate = elapsed > 0 ? static_cast<uint32_t>(static_cast<double>(totalDocuments) * 1000.0 / elapsed) : 0;
  vk::vkInformation() << "Restore Couch metadata : upload " << totalDocuments << " documents in "
                      << static_cast<uint32_t>(elapsed) << " (" << rate << " doc/sec)";
}

// Each document goes to CouchDB as its compact JSON text, written again from what
// was checked, so the server reads exactly the document that was accepted (a text
// with a repeated "_id" key cannot name another document to the server).
class RestoreCouchDbUtf8Functor : public JsonDocumentPackReader {
 public:
  RestoreCouchDbUtf8Functor(const vk::couch::CouchConnectionParameters& parameters, const std::string& database,
                            uint64_t maxBytes, uint32_t maxDocs, size_t maxDocumentBytes)
      : JsonDocumentPackReader(maxDocumentBytes),
        header("{\"new_edits\":false,\"docs\":["),
        batch(header),
        maxBytes(maxBytes),
        maxDocs(maxDocs),
        uploader(parameters, database, vk::vkSystemUtils::GetIdealThreadCount()) {}

  uint64_t total() const { return totalDocuments; }

 protected:
  bool onPackBegin(uint32_t, uint64_t) override { return true; }

  bool onDocument(const char* text, size_t length) override {
    DocumentMap document;
    std::string reason;
    std::string compact;
    // This pass reads the pack anew, so the check is repeated on the very text that is about to be
    // sent.
    if (!ReadAcceptableDocument(text, length, document, reason) || !vk::json::Json2Variant::Convert(document, compact))
      return false;
    // The limit counts this compact text and the commas, not the pack's text, the header or the
    // closing brackets.
    const uint64_t size = compact.size();
    // A document that fits joins the batch after a comma; an empty batch takes it at any size;
    // otherwise the batch is sent and the document starts the next. With maxBytes 100 and 60 bytes
    // gathered, a text of 40 joins and one of 41 does not. The comma is counted after the
    // comparison, so it weighs on the following document.
    if (batchBytes > 0 && batchBytes + size <= maxBytes && batchCount < maxDocs) {
      batch += ',';
      ++batchBytes;
    } else if (!(batchBytes == 0 && batchCount < maxDocs)) {
      batch += "]}";
      if (!uploader.sendBatch(batch)) return false;
      totalDocuments += batchCount;
      batch = header;
      batchBytes = 0;
      batchCount = 0;
    }
    batch += compact;
    batchBytes += size;
    ++batchCount;
    return true;
  }

  // onDocument sends a batch only when a further document does not fit, so the last one is still
  // waiting here. An empty pack sends nothing. The wait makes the result cover uploads that are
  // still running.
  bool onPackEnd() override {
    if (batchBytes > 0) {
      batch += "]}";
      if (!uploader.sendBatch(batch)) return false;
      totalDocuments += batchCount;
    }
    return uploader.waitForEnd(nullptr);
  }

 private:
  // Must stay declared before `batch`, which is initialised from it: members are built in the
  // order of their declaration.
  const std::string header;
  std::string batch;
  uint64_t batchBytes = 0;
  uint32_t batchCount = 0;
  uint64_t totalDocuments = 0;
  const uint64_t maxBytes;
  const uint32_t maxDocs;
  vk::couch::MultiThreadedDocumentUploader uploader;
};

// Gives the view's row callback access to the functor's queue and the caller's flag; through the
// pointers each row changes them directly.
struct TimestampedViewContext {
  std::map<std::string, DocumentMap>* queuedDocuments = nullptr;
  bool* indexMappingFlag = nullptr;
  std::string indexMappingId;
};

// Settles one queued document per row: it is dropped, or it gets the server's revision as "_rev"
// so that CouchDB takes it as an update. A document for which no row comes keeps no "_rev" and is
// sent as a new one.
bool TimestampedViewRowCallback(const vk::vkVariant& id, const vk::vkVariant&, const vk::vkVariant& value,
                                void* user) {
  auto* context = static_cast<TimestampedViewContext*>(user);
  const vk::vkVariant::vkVariantListImpl* pair = value.listPtr();
  if (!pair || pair->size() != 2 || !(*pair)[0].isString() || (*pair)[1].type() != vk::vkVariant::Integer)
    return false;
  auto queued = context->queuedDocuments->find(id.toString());
  // A row whose document is not queued, for instance a second row for an id just dropped, is
  // passed over without ending the walk.
  if (queued == context->queuedDocuments->end()) return true;
  // -1 (no "ts" on the server) reads as the largest value: such a copy is never
  // replaced.
  const uint64_t targetTs = static_cast<uint64_t>((*pair)[1].toInteger());
  auto ts = queued->second.find("ts");
  // Without "ts" the pack's document counts as 0, which no server value is below, so the server's
  // copy stays.
  const uint64_t packTs = ts != queued->second.end() ? static_cast<uint64_t>(ts->second.toInteger()) : 0;
  // Equal timestamps keep the server's copy: 7 against 7 is dropped, while 7 on the server against
  // 8 in the pack is sent.
  if (targetTs >= packTs) {
    // Compared before the erase, which makes `queued` invalid.
    if (queued->first == context->indexMappingId) *context->indexMappingFlag = false;
    context->queuedDocuments->erase(queued);
  } else {
    queued->second["_rev"] = (*pair)[0];
  }
  return true;
}

// Gathers parsed documents up to the limits, lets the view remove or complete them, then sends the
// rest as one bulk request. queuedIds and queuedDocuments describe the same batch, and the view's
// rows change only the second.
class RestoreCouchDbUtf8WithTSFunctor : public JsonDocumentPackReader {
 public:
  RestoreCouchDbUtf8WithTSFunctor(const vk::couch::CouchConnectionParameters& parameters, const std::string& database,
                                  vk::http::HttpConnection& connection, bool& indexMappingFlag, uint64_t maxBytes,
                                  uint32_t maxDocs, size_t maxDocumentBytes)
      : JsonDocumentPackReader(maxDocumentBytes),
        maxBytes(maxBytes),
        maxDocs(maxDocs),
        connection(connection),
        couchParameters(parameters),
        uploader(parameters, database, vk::vkSystemUtils::GetIdealThreadCount()),
        databaseName(database) {
    // The context points at this object's own map, so the functor has to stay where it was built.
    viewContext.queuedDocuments = &queuedDocuments;
    viewContext.indexMappingFlag = &indexMappingFlag;
    viewContext.indexMappingId = std::string(zq::deployment::kProjectDocumentPrefix) + ":indexmapping";
  }

  uint64_t total() const { return totalDocuments; }

 protected:
  bool onPackBegin(uint32_t, uint64_t) override { return true; }

  bool onDocument(const char* text, size_t length) override {
    // Asks whether this document still fits; if not, the gathered batch goes out first. Size is
    // measured on the pack's text, because the text to send is written only after the view has
    // answered. An empty batch takes a document of any size.
    if (!((batchBytes == 0 || batchBytes + length <= maxBytes) && batchCount < maxDocs)) {
      if (!queuedDocuments.empty() && !flushBatch()) return false;
      endBatch();
    }
    DocumentMap document;
    std::string reason;
    if (!ReadAcceptableDocument(text, length, document, reason)) return false;
    const std::string id = document["_id"].asString();
    queuedIds.push_back(id);
    // The pack's revision belongs to the source database. If the server has a copy, the view's row
    // puts that copy's revision here instead.
    document.erase("_rev");
    // If an id occurs twice in one batch, the later document replaces the earlier one.
    queuedDocuments[id] = std::move(document);
    ++batchCount;
    batchBytes += length;
    return true;
  }

  bool onPackEnd() override {
    // Kept so that the wait below can be the first operand of &&: it then runs even when the last
    // flush failed.
    bool ok = true;
    if (batchBytes > 0) {
      ok = flushBatch();
      endBatch();
    }
    // The restore's result includes the outcome of every upload.
    return uploader.waitForEnd(nullptr) && ok;
  }

 private:
  // The two containers and the two counters are reset together; an id left behind would be asked
  // for again with the next batch.
  void endBatch() {
    totalDocuments += batchCount;
    queuedIds.clear();
    queuedDocuments.clear();
    batchBytes = 0;
    batchCount = 0;
  }

  bool flushBatch() {
    if (queuedDocuments.empty() || queuedIds.empty()) return true;
    // The callback changes queuedDocuments during this call, so on return the map holds just what
    // is to be sent.
    if (!vk::couch::FetchCouchDbView(connection, couchParameters, databaseName, "global", "timestamped", &queuedIds,
                                     TimestampedViewRowCallback, &viewContext, -1, 300000, nullptr)) {
      vk::vkCritical() << "Failed to get timestamped view";
      return false;
    }
    // Every document may have been dropped. The closing step below also relies on at least one,
    // since it overwrites the comma after the last document.
    if (queuedDocuments.empty()) return true;
    // Without "new_edits":false CouchDB compares "_rev" with its own copy and creates a new
    // revision; a missing or outdated one is a conflict.
    batch = "{\"docs\":[";
    std::string text;
    for (const auto& queued : queuedDocuments) {
      if (!vk::json::Json2Variant::Convert(queued.second, text)) return false;
      batch += text;
      batch += ',';
    }
    // Turns the last comma into the bracket: {"docs":[A,B, becomes {"docs":[A,B] and then gets its
    // brace.
    batch.back() = ']';
    batch += '}';
    return uploader.sendBatch(batch);
  }

  std::vector<std::string> queuedIds;
  std::map<std::string, DocumentMap> queuedDocuments;
  std::string batch;
  uint64_t batchBytes = 0;
  uint32_t batchCount = 0;
  uint64_t totalDocuments = 0;
  const uint64_t maxBytes;
  const uint32_t maxDocs;
  // Both references must outlive the functor, whereas the database name is its own copy.
  vk::http::HttpConnection& connection;
  const vk::couch::CouchConnectionParameters& couchParameters;
  vk::couch::MultiThreadedDocumentUploader uploader;
  const std::string databaseName;
  TimestampedViewContext viewContext;
};

}  // namespace

bool RestoreCouchDbUtf8(const std::string& path, const vk::couch::CouchConnectionParameters& couchParameters,
                        const std::string& database, uint64_t maxBytes, uint32_t maxDocs) {
  return RestoreCouchDbUtf8(path, couchParameters, database, maxBytes, maxDocs, kDefaultRestoreMaxDocumentBytes);
}

bool RestoreCouchDbUtf8(const std::string& path, const vk::couch::CouchConnectionParameters& couchParameters,
                        const std::string& database, uint64_t maxBytes, uint32_t maxDocs, uint64_t maxDocumentBytes) {
  // Started before the check, so the logged time and rate cover both passes over the pack.
  vk::vkHighResTimer timer;
  timer.start();
  if (!PackContentCheck(path, maxDocumentBytes).check()) return false;
  RestoreCouchDbUtf8Functor functor(couchParameters, database, maxBytes, maxDocs, maxDocumentBytes);
  const bool ok = functor.readJsonDocumentPack(path);
  if (ok) LogUpload(functor.total(), timer);
  return ok;
}

bool RestoreCouchDbUtf8WithTS(const std::string& path, const vk::couch::CouchConnectionParameters& couchParameters,
                              const std::string& database, bool& indexMappingFlag,
                              vk::http::HttpConnection* connection, uint64_t maxBytes, uint32_t maxDocs) {
  return RestoreCouchDbUtf8WithTS(path, couchParameters, database, indexMappingFlag, connection, maxBytes, maxDocs,
                                  kDefaultRestoreMaxDocumentBytes);
}

bool RestoreCouchDbUtf8WithTS(const std::string& path, const vk::couch::CouchConnectionParameters& couchParameters,
                              const std::string& database, bool& indexMappingFlag,
                              vk::http::HttpConnection* connection, uint64_t maxBytes, uint32_t maxDocs,
                              uint64_t maxDocumentBytes) {
  // Declared outside the block because the functor keeps a reference to the connection until the
  // function ends.
  std::unique_ptr<vk::http::HttpConnection> ownConnection;
  if (!connection) {
    ownConnection = std::make_unique<vk::http::HttpConnection>(std::vector<std::string>());
    connection = ownConnection.get();
  }
  vk::vkHighResTimer timer;
  timer.start();
  // Set before the check, so a refused pack leaves it true as well.
  indexMappingFlag = true;
  if (!PackContentCheck(path, maxDocumentBytes).check()) return false;
  RestoreCouchDbUtf8WithTSFunctor functor(couchParameters, database, *connection, indexMappingFlag, maxBytes,
                                          maxDocs, maxDocumentBytes);
  const bool ok = functor.readJsonDocumentPack(path);
  if (ok) LogUpload(functor.total(), timer);
  return ok;
}

}  // namespace server
}  // namespace zq
