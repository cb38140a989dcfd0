#pragma once

#include <string>

#include "kestrune/KestruneExport.h"
#include "vksystem/Url.h"

namespace zq {
namespace proxy {

// One CouchDB replication the proxy runs ("ProxyAdministration"."ReplicationLink").
// A plain value; `url` carries the distant server's credentials, which travel
// enciphered in the table.
struct KESTRUNE_API tProxyReplicationLink {
  tProxyReplicationLink();

  std::string replicationId;  // id of the CouchDB replication document
  std::string couchDbName;    // named alike on both servers
  std::string projectId;
  vk::Url url;                // the distant server, credentials included
  std::string sourceDescriptor;
  std::string replicationError;  // empty while the replication is live
  bool isPull;                   // starts true; false: a push
  bool isAssetDb;
  bool isDocAvailable;  // the replication document exists
};

}  // namespace proxy
}  // namespace zq
