#include "mavrolet/metadata/MetadataSwissKnife.h"

#include <memory>
#include <string>
#include <vector>

#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"

namespace zq {
namespace deployment {

namespace {

// The connection in use for one server; creates the owned one when there is none.
vk::http::HttpConnection* ConnectionInUse(vk::http::HttpConnection*& inUse,
                                          std::unique_ptr<vk::http::HttpConnection>& owned) {
  if (inUse) return inUse;
  owned = std::make_unique<vk::http::HttpConnection>(std::vector<std::string>());
  inUse = owned.get();
  return inUse;
}

}  // namespace

MetadataSwissKnife::MetadataSwissKnife(vk::http::HttpConnection* couchDbConnection,
                                       const vk::couch::CouchConnectionParameters& couchDbParameters,
                                       vk::http::HttpConnection* elasticSearchConnection,
                                       const vk::elasticsearch::ESConnectionParameters& elasticSearchParameters)
    : mImpl(std::make_unique<MetadataSwissKnifeImpl>(couchDbParameters, elasticSearchParameters)) {
  mImpl->couchDbConnection = couchDbConnection;
  mImpl->elasticSearchConnection = elasticSearchConnection;
}

MetadataSwissKnife::~MetadataSwissKnife() = default;

vk::http::HttpConnection* MetadataSwissKnife::getCouchDbConnection() {
  return ConnectionInUse(mImpl->couchDbConnection, mImpl->ownedCouchDbConnection);
}

vk::http::HttpConnection* MetadataSwissKnife::getElasticSearchConnection() {
  return ConnectionInUse(mImpl->elasticSearchConnection, mImpl->ownedElasticSearchConnection);
}

}  // namespace deployment
}  // namespace zq
