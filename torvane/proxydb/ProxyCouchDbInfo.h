#pragma once

#include <string>

#include "torvane/TorvaneExport.h"

namespace zq {
namespace proxy {

// One row of "ProxyAdministration"."CouchDbs": a CouchDB database the proxy manages.
struct TORVANE_API tProxyCouchDbInfo {
  tProxyCouchDbInfo();

  std::string dbName;
  std::string projectId;
  bool isAssetDb;
  bool isDbAvailable;
  bool isIndexAvailable;
};

}  // namespace proxy
}  // namespace zq
