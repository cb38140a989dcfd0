/*
 * Forwards construction and connection access to MetadataSwissKnifeImpl, which holds the
 * parameters and both connections, so the public header needs no more than its forward
 * declaration.
 */
#include "mavrolet/metadata/MetadataSwissKnife.h"

#include <memory>

#include "mavrolet/metadata/MetadataSwissKnifeImpl.h"

namespace zq {
namespace deployment {

MetadataSwissKnife::MetadataSwissKnife(vk::http::HttpConnection* couchDbConnection,
                                       const vk::couch::CouchConnectionParameters& couchDbParameters,
                                       vk::http::HttpConnection* elasticSearchConnection,
                                       const vk::elasticsearch::ESConnectionParameters& elasticSearchParameters)
    : mImpl(std::make_unique<MetadataSwissKnifeImpl>(couchDbParameters, couchDbConnection, elasticSearchParameters,
                                                     elasticSearchConnection)) {}

// Defaulted here rather than in the header because unique_ptr can only delete a complete type, and
// MetadataSwissKnifeImpl is complete only where its own header is included.
MetadataSwissKnife::~MetadataSwissKnife() = default;

vk::http::HttpConnection* MetadataSwissKnife::getCouchDbConnection() { return &mImpl->couchDbConnection.get(); }

vk::http::HttpConnection* MetadataSwissKnife::getElasticSearchConnection() {
  return &mImpl->elasticSearchConnection.get();
}

}  // namespace deployment
}  // namespace zq
