#pragma once

#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpConnectionHolder.h"

namespace zq {
namespace deployment {

// The private part of a MetadataSwissKnife, shared by the source files of its
// operations. Each server's connection is the borrowed one, or the object's own once
// made; only own ones are deleted, the Elasticsearch one first (members end in
// reverse order).
struct MetadataSwissKnifeImpl {
  MetadataSwissKnifeImpl(const vk::couch::CouchConnectionParameters& couchDb,
                         vk::http::HttpConnection* couchDbBorrowed,
                         const vk::elasticsearch::ESConnectionParameters& elasticSearch,
                         vk::http::HttpConnection* elasticSearchBorrowed)
      : couchDbParameters(couchDb),
        elasticSearchParameters(elasticSearch),
        couchDbConnection(couchDbBorrowed),
        elasticSearchConnection(elasticSearchBorrowed) {}
  MetadataSwissKnifeImpl(const MetadataSwissKnifeImpl&) = delete;
  MetadataSwissKnifeImpl& operator=(const MetadataSwissKnifeImpl&) = delete;

  vk::couch::CouchConnectionParameters couchDbParameters;
  vk::elasticsearch::ESConnectionParameters elasticSearchParameters;
  vk::http::HttpConnectionHolder couchDbConnection;
  vk::http::HttpConnectionHolder elasticSearchConnection;
};

}  // namespace deployment
}  // namespace zq
