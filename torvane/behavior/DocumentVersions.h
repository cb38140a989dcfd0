#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <string>

#include "torvane/TorvaneExport.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vkpg/vkPostgreConnection.h"
#include "vksystem/vkVariant.h"

// Which CouchDB documents a build needs written before it can be served: the
// build database lists the documents and how new each must be ("ts"), the
// project's "timestamped" view says what CouchDB holds. Failure texts are
// translatable ("SerivanthProxy" context) and go back to the caller.
namespace zq {
namespace proxy {
namespace behavior {

// A document's timestamp (all ones: not given) and its full CouchDB revision
// (empty: not in CouchDB).
struct TORVANE_API tTsFullDocumentRev {
  tTsFullDocumentRev() : ts(0) {}
  tTsFullDocumentRev(uint64_t timestamp, const std::string& revision) : ts(timestamp), fullRev(revision) {}
  uint64_t ts;
  std::string fullRev;
};

// Document id to required ts / to what CouchDB holds, byte-wise order.
typedef std::map<std::string, uint64_t> RequiredDocumentsMap;
typedef std::map<std::string, tTsFullDocumentRev> DocumentVersionsMap;

// Opens `connection` (set up for the build database) and adds to `required` every
// part, link and attached document with an id and a "ts", and every project
// document with a "ts" and a non-empty id (an empty id names no document); an id
// already in the list is overwritten, the others stay.
TORVANE_API bool GetRequiredCouchDbDocumentsList(vkPgDb::vkPostgreConnection& connection,
                                                 RequiredDocumentsMap& required, QString& error);

// The whole "timestamped" view into `versions` (emptied first with `clearFirst`).
// The view reader ends its walk at the first row whose value is not [revision,
// integer ts] (a null or real "ts"), and still reports the view as read: the rows
// after it are then missing from `versions`.
TORVANE_API bool GetAllCouchDbDocumentsVersions(vk::http::HttpConnection& connection,
                                                const vk::couch::CouchConnectionParameters& couch,
                                                const std::string& database, DocumentVersionsMap& versions,
                                                bool clearFirst, QString& error);

// `versions` becomes the required documents with their ts and no revision.
TORVANE_API void CreateFullRevMap(const RequiredDocumentsMap& required, DocumentVersionsMap& versions);

// Reduces the required documents to those CouchDB lacks or holds older, each with
// the revision to overwrite; ids go to the view in batches of 100000 keys. A
// required ts of all ones keeps the document and takes CouchDB's ts; a CouchDB
// document without "ts" counts as new enough for every other required ts (it is
// never refreshed). As with GetAllCouchDbDocumentsVersions, a row the callback
// refuses ends its batch's walk: the documents after it stay listed for writing.
TORVANE_API bool RequestCouchDbDocumentsVersions(vk::http::HttpConnection& connection,
                                                 const vk::couch::CouchConnectionParameters& couch,
                                                 const std::string& database, const RequiredDocumentsMap& required,
                                                 DocumentVersionsMap& versions, QString& error);

// The row callbacks of the two view reads (`user`: the DocumentVersionsMap).
TORVANE_API bool OnTimestampedViewRow(const vk::vkVariant& id, const vk::vkVariant& key, const vk::vkVariant& value,
                                      void* user);
TORVANE_API bool OnRequiredDocumentViewRow(const vk::vkVariant& id, const vk::vkVariant& key,
                                           const vk::vkVariant& value, void* user);

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
