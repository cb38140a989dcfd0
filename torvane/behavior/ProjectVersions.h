#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "torvane/TorvaneExport.h"
#include "torvane/proxydb/ProjectStatus.h"
#include "torvane/proxydb/ProxyDb.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vksystem/Url.h"
#include "vksystem/vkVariant.h"

// Readers of the state of a project's two metadata stores: its CouchDB database
// (named by the project id, with the fixed project status document) and the
// Elasticsearch index of the same name that the river fills. Stateless: they log
// nothing and report failures through their results; each thread brings its own
// connections.
namespace zq {
namespace proxy {
namespace behavior {

// The data version a project, an index or a build must carry to be current; the
// comparisons are byte for byte.
inline constexpr char kCurrentDataVersion[] = "5.0";

// What the project's stores say.
struct TORVANE_API ProjectDbsStatus {
  ProjectDbsStatus();
  ProjectStatus status;  // of the status document; 0 when it was not read
  bool couchDocFound;    // the status document was read
  bool couchVersionOk;   // its "version" is "5.0"
  bool esIndexFound;     // the index settings were read
  bool esVersionOk;      // the index setting "projectversion" is "5.0"
};

// Project id to its stores' state, byte-wise order.
typedef std::map<std::string, ProjectDbsStatus> ProjectDbsStatusMap;

// The id of the project status document ("<prefix>:projectstatus").
TORVANE_API std::string ProjectStatusDocumentId();

// The status document of the database at `database`: its "_rev" and status. False,
// with an empty revision and status 0, when it cannot be read.
TORVANE_API bool RetrieveProjectStatusAndRev(vk::http::HttpConnection& connection, const vk::Url& database,
                                             std::string& revision, ProjectStatus& status);

// The number before the first "-" of a revision ("12-abc" gives 12), read as a
// stream would read it: leading blanks and a sign pass, and an empty number text
// is true with `number` unchanged. False without a "-" (`number` unchanged) or when
// the read does not reach the "-".
TORVANE_API bool ExtractCouchRevision(const std::string& revision, uint64_t& number);

// One row of a CouchDB document listing: {"key": id, "value": {"rev": ...}}; a row
// holding "error" (a missing document) is refused. On false `id` is empty and
// `number` 0, `fullRevision` untouched.
TORVANE_API bool ParseCouchRow(const vk::vkVariant& row, std::string& id, std::string& fullRevision,
                               uint64_t& number);

// The sequence the project's river has read up to. A river that has not written
// its sequence yet (the request failed) gives 0 and true; an answer without a
// sequence gives 0 and false.
TORVANE_API bool RetrieveProjectESRiverSequenceNumber(vk::http::HttpConnection& connection,
                                                      const std::string& projectId,
                                                      const vk::elasticsearch::ESConnectionParameters& es,
                                                      uint64_t& sequence);

// Asks the index to make what it received searchable.
TORVANE_API bool RefreshProjectESIndex(vk::http::HttpConnection& connection, const std::string& projectId,
                                       const vk::elasticsearch::ESConnectionParameters& es);

// The last sequence of the database's changes feed (0 when it is no number, as an
// opaque sequence text is not). The request's result.
TORVANE_API bool RetrieveProjectSequenceNumber(vk::http::HttpConnection& connection, const vk::Url& database,
                                               uint64_t& sequence);

// Base64 of the compact JSON of the status document without "buildparameters",
// "_id", "_rev", "ts", "subtype" and "type".
TORVANE_API std::string ComputeProjectStatusJsonLightB64(const vk::vkVariant::vkVariantMapImpl& document);

// Reads the project's status document into `project`: its projectId always, then,
// when the document was read, its status and, only when its version is "5.0",
// isBuildable and needRebuild (true when missing) and the light copy.
TORVANE_API void LoadProjectStatusFromCdb(vk::http::HttpConnection& connection,
                                          const vk::couch::CouchConnectionParameters& couch,
                                          const std::string& projectId, ProxyDb::GenerationProject& project,
                                          bool& documentFound, bool& versionOk);

// Writes all five fields of `status` from the project's two stores.
TORVANE_API void RetrieveProjectVersions(vk::http::HttpConnection& couchConnection,
                                         vk::http::HttpConnection& esConnection,
                                         const vk::couch::CouchConnectionParameters& couch,
                                         const vk::elasticsearch::ESConnectionParameters& es,
                                         const std::string& projectId, ProjectDbsStatus& status);

// RetrieveProjectVersions for every entry, in key order.
TORVANE_API void RetrieveProjectsVersions(vk::http::HttpConnection& couchConnection,
                                          vk::http::HttpConnection& esConnection,
                                          const vk::couch::CouchConnectionParameters& couch,
                                          const vk::elasticsearch::ESConnectionParameters& es,
                                          ProjectDbsStatusMap& projects);

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
