#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mavrolet/MavroletExport.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vksystem/Url.h"
#include "vksystem/vkVariant.h"

namespace zq {
namespace deployment {

struct MetadataSwissKnifeImpl;

// Administers the CouchDB server and the Elasticsearch server of a site over HTTP.
// One object serves one piece of work: create it, call what the work needs, destroy
// it. Nothing is cached between calls; each call asks the servers anew.
//
// Connections: a connection given to the constructor is borrowed: the object never
// deletes it, and the caller keeps it alive, and other threads off it, for the
// object's whole life. A server given a null connection gets one of the object's
// own at the first request sent to it; the object deletes it when it ends.
//
// Results: every operation returns true on success and reports failure through its
// result and its log lines, never through exceptions.
//
// Threads: no lock. One thread uses an object (and its connections) at a time;
// separate objects with separate connections may run on separate threads.
class MAVROLET_API MetadataSwissKnife {
 public:
  enum IndexType : int {
    ProjectIndex = 1,  // the index of a project's metadata database
    AssetIndex = 2,    // the index of an asset database
  };

  // Copies both parameter sets and takes the two pointers (each may be null) as the
  // connections to use. Sends nothing and cannot fail. A caller that needs only one
  // server passes default-constructed parameters for the other.
  MetadataSwissKnife(vk::http::HttpConnection* couchDbConnection,
                     const vk::couch::CouchConnectionParameters& couchDbParameters,
                     vk::http::HttpConnection* elasticSearchConnection,
                     const vk::elasticsearch::ESConnectionParameters& elasticSearchParameters);
  // Deletes the connections the object created (Elasticsearch first, then CouchDB);
  // borrowed ones are left to their owner.
  ~MetadataSwissKnife();
  MetadataSwissKnife(const MetadataSwissKnife&) = delete;
  MetadataSwissKnife& operator=(const MetadataSwissKnife&) = delete;

  // The CouchDB connection every CouchDB request of this object goes through: the
  // borrowed one, or the object's own, created at the first call. Never null; owned
  // by the object unless it was borrowed.
  vk::http::HttpConnection* getCouchDbConnection();
  // The same for Elasticsearch. Used inside the library only.
  MAVROLET_HIDDEN vk::http::HttpConnection* getElasticSearchConnection();

  // ---- CouchDB databases and documents

  // The name of the asset database of a collection: the name followed by "_assets".
  static std::string ComputeAssetDbName(const std::string& name);
  // Appends, after what the list holds, the ids of the eight documents every project
  // database holds: "_security", "_design/global" and the fixed project documents.
  static void GetRequiredCouchDocuments(std::vector<std::string>& list);

  // True when a HEAD of the document (of the database itself for an empty id) on the
  // given server answers 200. `notFound`, when given, is set to whether it answered
  // 404. Logs nothing.
  bool checkDocument(const vk::couch::CouchConnectionParameters& server, const std::string& database,
                     const std::string& documentId, bool* notFound);
  // The same on this object's CouchDB server.
  bool checkDocument(const std::string& database, const std::string& documentId, bool* notFound);
  // True when a HEAD of the database on this object's server answers 200; false for
  // a missing database and for any failure alike. Logs nothing.
  bool isCouchDbExists(const std::string& database);

  // Creates an empty database. True when it exists afterwards, made by this call.
  // False (with a critical line) for a name CouchDB would refuse, checked before
  // anything is sent, and for a database that exists already.
  bool createEmptyDb(const std::string& database);
  // True when the database is gone, whether this call deleted it or it was not there.
  // The empty name is refused (false, nothing sent).
  bool deleteCouchDb(const std::string& database);
  // Appends the names of the server's databases, in the server's order, leaving out
  // the system ones (every name beginning with "_"). With `clear` the list is emptied
  // first, so a failed call leaves it empty. False when the list could not be read.
  bool getAllCouchDbs(std::vector<std::string>& names, bool clear);
  // Reads the configuration documents of a database through the "conf" view of its
  // design document, in the view's order. With `requestUpdateOnly` no document is
  // read: the server only brings the view's index up to date. The vector is emptied
  // first. True when the view request succeeded.
  bool getConfs(const std::string& database, std::vector<vk::vkVariant::vkVariantMapImpl>& documents,
                bool requestUpdateOnly);

  // ---- CouchDB replications
  // A replication runs between a database of this object's server, named by its
  // name, and a remote database named by its full address; `pull` true copies the
  // remote into the local one. The remote address goes to the server with its
  // credentials, which the replicator needs to reach it. An empty filter name sends
  // no filter. The target database must exist.

  // Runs a one-time replication and waits for its end (up to 15 minutes).
  bool punctualReplication(const vk::Url& remote, const std::string& localDatabase, bool pull,
                           const std::string& filter);
  // Stores a permanent (continuous) replication under `id` in "_replicator", running
  // with the one role given; a replication of that id is destroyed first.
  bool createPermanentReplication(const std::string& id, const vk::Url& remote, const std::string& localDatabase,
                                  const std::string& role, bool pull, const std::string& filter);
  // True when no replication of that id remains, whether deleted by this call or
  // never there. Logs nothing.
  bool destroyPermanentReplication(const std::string& id);
  // Reads the state of a permanent replication. True when it could be read: then
  // `notFound` tells a missing replication, `inError` one the replicator gave up
  // on (with its reason in `errorText`, passwords of the URLs it quotes masked as
  // by vk::http::HttpHelpers::MaskUrlPasswords), and an unknown state comes back as
  // "Unknown replication status" followed by the state in `errorText`. When
  // `checkpointedSequence` is given, a running replication's checkpointed source
  // sequence is read from the server's active tasks (0 when not found there).
  // Every output is reset first. Logs nothing.
  bool getPermanentReplicationInfo(const std::string& id, bool& notFound, bool& inError, std::string& errorText,
                                   unsigned long* checkpointedSequence);

  // ---- Project and asset database creation
  // A creation completes or takes away what it made: when a step fails after the
  // database was created, the database is deleted again (and an asset database's
  // Elasticsearch index and river). A database that existed before is left alone.

  // Stores one document from a template of the resource bundle (or a file path),
  // its markers "%1".. filled in one pass from `arguments` (inserted text is never
  // scanned again). True when the server stored it (200 or 201); a missing template
  // sends nothing. Failures are logged critical.
  bool initializeDocument(const std::string& database, const std::string& documentId,
                          const std::string& templatePath, const std::vector<std::string>& arguments);
  // Creates a project database with its design document, security object and project
  // status; a generator's also gets its default settings, scripts, converter scripts
  // and index mapping documents. Logs the outcome under "cdb".
  bool createProjectDb(const std::string& database, bool generator);
  // Creates an asset database (security object for `role`, design document) and its
  // Elasticsearch index and river. Writes no log line of its own.
  bool createAssetDb(const std::string& database, const std::string& role);

  // ---- Elasticsearch indices and rivers
  // An index bears the name of the CouchDB database it serves, and so does the river
  // that feeds it. The removals, the existence check, the refresh and addRiver
  // refuse, before anything is sent, a name that is not a CouchDB database name or
  // that holds a "/" ("*", "_all" and comma lists would address other indices):
  // false, with a critical line "Invalid index name " or "Invalid river name " and
  // the name from the removals ("MetadataSwissKnife::addRiver, invalid river name "
  // from addRiver). Waits block the calling thread: a removal polls every 100 ms up
  // to its time-out, a new river every 2000 ms up to 30000 ms (both on the time base
  // of vk::vkSystemUtils, which tests may scale).

  // Appends the names of the server's indices, "_river" left out, in byte order;
  // with `clear` the list is emptied first. False when the statistics could not be
  // read. Logs nothing.
  bool getAllESIndices(std::vector<std::string>& indices, bool clear);
  // The same for the rivers (the types of the "_river" index).
  bool getAllESRivers(std::vector<std::string>& rivers, bool clear);
  // Deletes the index and waits up to `timeoutMs` for it to be gone (no wait below
  // 1 ms). True when it is gone or was never there.
  bool removeESIndex(const std::string& index, int timeoutMs);
  // Deletes the river and waits, one time-out for both, until its type and its
  // sequence document are gone. True when they are gone or were never there.
  bool removeESRiver(const std::string& river, int timeoutMs);
  // Removes the river, then the index (even when the river's removal failed), each
  // within 5000 ms. True only when both are gone.
  bool deleteESIndex(const std::string& index);
  // True when the river's "_meta" document and the index exist and the index bears
  // the version of its kind ("5.0" for a project, "2.0" for an asset; another type
  // value asks for no version, 0 not even readable settings). `mappingRevision`,
  // when given, receives the river's mapping revision ("" when it has none or could
  // not be read), whatever the result. Logs nothing.
  bool isESIndexExists(const std::string& index, std::string* mappingRevision, IndexType type);
  // Clears the index's caches, then refreshes it. True when both succeeded on every
  // shard. Logs nothing: the caller reports the failure.
  bool forceRefreshESIndex(const std::string& index);
  // Creates the index from a creation body (JSON text). An index that exists already
  // is left untouched and counts as created when it bears a version setting of its
  // kind (any value). Failures are logged critical.
  bool addIndex(const std::string& index, const std::string& creationBody, IndexType type);
  // Creates the index of a database and its river from the templates of its kind;
  // a project's own metadata mapping is merged into its index mapping. With
  // `recreate`, an index and river of that name are removed first. When a step
  // fails, the river and the index of that name are removed, even when they existed
  // before the call. An existing versioned index with a river counts as created.
  bool createESIndex(const std::string& database, IndexType type, bool recreate);

  // Merges the "metadatamapping" of the project's index mapping document into the
  // metadata object of `mapping` (a project index creation body) and sets
  // `revision` to the document's revision. True when the mapping may be used: merged
  // (problems inside the merge are only warned about), or the project has no index
  // mapping document (then nothing is touched).
  bool customizeProjectMapping(const std::string& database, vk::vkVariant::vkVariantMapImpl& mapping,
                               std::string& revision);
  // False only when the project's index mapping document exists and its revision is
  // not `mappingRevision`; a document that cannot be read (CouchDB unreachable
  // included) counts as valid. Logs nothing.
  bool isESProjectIndexMappingValid(const std::string& database, const std::string& mappingRevision);

  // Declares the river that feeds the index `database` from the CouchDB database of
  // that name and waits until the server reports it started. The river document
  // holds this object's CouchDB address with its credentials (the river needs them;
  // logs show the address without the password). True when the river exists at the
  // end: declared before the call (in whatever state; it is not compared), or
  // declared now and started without error. Nothing stored is removed on failure.
  bool addRiver(const std::string& database, IndexType type, const std::string& mappingRevision);

  // ---- Server version probes
  // Each sends one GET and reads one field of the JSON answer as text: the server's
  // version, or the "version" of a CouchDB document. `connection` may be null: the
  // probe then uses a connection of its own for the one request; a given one stays
  // the caller's. `version` is emptied first and holds the version only on true.
  // Failures are logged critical, naming the probe. Thread safe with separate
  // connections.

  // "number" inside the object "version" of the answer to `url`.
  static bool GetElasticSearchServerVersion(vk::http::HttpConnection* connection, const vk::Url& url,
                                            std::string& version);
  // "version" of the answer to `url` (the server root).
  static bool GetCouchServerVersion(vk::http::HttpConnection* connection, const vk::Url& url, std::string& version);
  // "version" of the document at `url`.
  static bool GetCouchDocumentVersion(vk::http::HttpConnection* connection, const vk::Url& url,
                                      std::string& version);
  // "number" inside the object "version" of the answer to `url` + "/getversion.cgi",
  // which must also carry "type" "fileserver".
  static bool GetFileServerVersion(vk::http::HttpConnection* connection, const vk::Url& url, std::string& version);

 private:
  std::unique_ptr<MetadataSwissKnifeImpl> mImpl;
};

}  // namespace deployment
}  // namespace zq
