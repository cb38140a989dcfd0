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
  // on (with its reason in `errorText`), and an unknown state comes back as
  // "Unknown replication status" followed by the state in `errorText`. When
  // `checkpointedSequence` is given, a running replication's checkpointed source
  // sequence is read from the server's active tasks (0 when not found there).
  // Every output is reset first. Logs nothing.
  bool getPermanentReplicationInfo(const std::string& id, bool& notFound, bool& inError, std::string& errorText,
                                   unsigned long* checkpointedSequence);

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
