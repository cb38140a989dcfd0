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
// result and the log lines named below, never through exceptions.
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

 private:
  std::unique_ptr<MetadataSwissKnifeImpl> mImpl;
};

}  // namespace deployment
}  // namespace zq
