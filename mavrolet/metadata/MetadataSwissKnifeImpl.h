#pragma once

#include <memory>

#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/HttpConnection.h"

namespace zq {
namespace deployment {

// The private part of a MetadataSwissKnife, shared by the source files of its
// operations. The connections "in use" are what requests go through: the borrowed
// connection, or the owned one once it exists. Only the owned ones are deleted, the
// Elasticsearch one first (members end in reverse order).
struct MetadataSwissKnifeImpl {
  MetadataSwissKnifeImpl(const vk::couch::CouchConnectionParameters& couchDb,
                         const vk::elasticsearch::ESConnectionParameters& elasticSearch)
      : couchDbParameters(couchDb), elasticSearchParameters(elasticSearch) {}
  MetadataSwissKnifeImpl(const MetadataSwissKnifeImpl&) = delete;
  MetadataSwissKnifeImpl& operator=(const MetadataSwissKnifeImpl&) = delete;

  vk::couch::CouchConnectionParameters couchDbParameters;
  vk::elasticsearch::ESConnectionParameters elasticSearchParameters;
  vk::http::HttpConnection* couchDbConnection = nullptr;
  vk::http::HttpConnection* elasticSearchConnection = nullptr;
  std::unique_ptr<vk::http::HttpConnection> ownedCouchDbConnection;
  std::unique_ptr<vk::http::HttpConnection> ownedElasticSearchConnection;
};

}  // namespace deployment
}  // namespace zq
