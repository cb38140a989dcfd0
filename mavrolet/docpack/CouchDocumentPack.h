#pragma once

#include <cstdint>
#include <string>

#include "mavrolet/MavroletExport.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkIoDeviceDelegable.h"

namespace zq {
namespace server {

// Dumps the CouchDB database `database` into a document pack at `path` (device type
// and compression level as the pack writer takes them): every document the build
// database named by `buildDatabase` lists with a "ts", then the database's conf
// documents. Each document must carry an integer "ts", at least the one the build
// database records for it. True only when every document arrived and was written
// (each once); on false no pack is left under `path`. Rows with an empty id name no
// document and are skipped. Failures are logged (critical).
MAVROLET_API bool DumpCouchDbUtf8(const vk::couch::CouchConnectionParameters& couchParameters,
                                  const std::string& database,
                                  const vkPgDb::vkPostgreConnectionParameters& buildDatabase, const std::string& path,
                                  vk::vkIoDeviceDelegable::DelegableType deviceType, int compressionLevel);

// The largest document the restores take by default: what a CouchDB server accepts
// by default (its maximum document size). A pack holding a larger one is refused
// whole before anything is sent, with a critical line naming the document.
constexpr uint64_t kDefaultRestoreMaxDocumentBytes = 8000000;

// Uploads every document of the pack at `path` into `database` with
// "new_edits":false (revisions kept), in bulk requests of at most `maxBytes` of
// document text (a larger document travels alone) and `maxDocs` documents. Each
// document must be one JSON object; a pack holding anything else, a design document
// ("_design/...") or a local document ("_local/...") is refused before anything is
// sent, as is a damaged pack or one with a document larger than
// kDefaultRestoreMaxDocumentBytes. True when the pack was read whole and every batch
// was stored; then an information line gives the count and the rate.
MAVROLET_API bool RestoreCouchDbUtf8(const std::string& path, const vk::couch::CouchConnectionParameters& couchParameters,
                                     const std::string& database, uint64_t maxBytes, uint32_t maxDocs);
// The same with documents up to `maxDocumentBytes`, for a server that accepts larger
// ones (the pack container's own limit holds above it).
MAVROLET_API bool RestoreCouchDbUtf8(const std::string& path, const vk::couch::CouchConnectionParameters& couchParameters,
                                     const std::string& database, uint64_t maxBytes, uint32_t maxDocs,
                                     uint64_t maxDocumentBytes);

// Like RestoreCouchDbUtf8, but keeps what the server holds as new or newer: for each
// batch the "timestamped" view is asked for the batch's ids; a document whose copy on
// the server has a "ts" greater than or equal to the pack's (as unsigned numbers; a
// copy without "ts" counts as the largest) is not sent, the others are sent as new
// revisions of the server's copy. A row of the view whose value is not [revision,
// integer] ends the view's walk: the documents of the rows after it are sent without
// a revision and fail as conflicts when the server holds them. Waits for the uploads;
// true only when the pack was read whole and every document sent was stored (a
// conflict is a failure). `indexMappingFlag` ends false only when the project's
// index-mapping document was left out because the server's copy is as new or newer.
// `connection` (may be null: one is made for the call) carries the view requests.
// Documents are bounded as in RestoreCouchDbUtf8, by default and with the bound given.
MAVROLET_API bool RestoreCouchDbUtf8WithTS(const std::string& path,
                                           const vk::couch::CouchConnectionParameters& couchParameters,
                                           const std::string& database, bool& indexMappingFlag,
                                           vk::http::HttpConnection* connection, uint64_t maxBytes,
                                           uint32_t maxDocs);
MAVROLET_API bool RestoreCouchDbUtf8WithTS(const std::string& path,
                                           const vk::couch::CouchConnectionParameters& couchParameters,
                                           const std::string& database, bool& indexMappingFlag,
                                           vk::http::HttpConnection* connection, uint64_t maxBytes,
                                           uint32_t maxDocs, uint64_t maxDocumentBytes);

}  // namespace server
}  // namespace zq
