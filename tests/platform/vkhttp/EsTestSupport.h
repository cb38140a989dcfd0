#pragma once

#include <string>
#include <vector>

#include "common/TestEnv.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"

// The Elasticsearch test server's counterparts of the CouchDB-compatible server's
// helpers: its address, faults, knobs, request log and scratch indices.
namespace vkhttptest {

// The Elasticsearch test server, with the credentials of ZQ_TEST_ES_URL.
inline vk::elasticsearch::ESConnectionParameters EsServer() {
  return vk::elasticsearch::ESConnectionParameters(zqtest::EsUrl());
}

class EsFault : public Fault {
 public:
  explicit EsFault(const std::string& spec) : Fault(EsServer(), spec) {}
};

// Behaviours of the indices and rivers whose names match the knob's "name" glob
// (deletion delays, river status delay and error, failed shards).
class EsKnob : public ControlEntry {
 public:
  explicit EsKnob(const std::string& spec) : ControlEntry(EsServer(), "knobs", spec) {}
};

inline vk::vkVariant::vkVariantListImpl EsRequestLog(const std::string& pathGlob, const std::string& method = "") {
  return RequestLog(pathGlob, method, EsServer());
}

// One request to the Elasticsearch test server; true when it answered with
// `expectedStatus` (0: any 2xx). The parsed answer goes to `answer` when given.
inline bool EsRequest(const std::string& method, const std::vector<std::string>& segments,
                      const std::string& body = std::string(), int expectedStatus = 0,
                      vk::vkVariant::vkVariantMapImpl* answer = nullptr) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  const vk::Url url = EsServer().toUrl(segments);
  helpers::HttpResult result;
  bool done = false;
  if (method == "PUT") {
    done = helpers::HttpPutJson(connection, url, body.data(), body.size(), expectedStatus, result, nullptr);
  } else if (method == "POST") {
    done = helpers::HttpPostJson(connection, url, body.data(), body.size(), expectedStatus, result, nullptr);
  } else if (method == "DELETE") {
    done = helpers::HttpDelete(connection, url, result, nullptr) &&
           (expectedStatus == 0 || result.getStatusCode() == expectedStatus);
  } else if (method == "HEAD") {
    helpers::HttpHead(connection, url, result, nullptr);
    done = expectedStatus == 0 ? result.getStatusCode() / 100 == 2 : result.getStatusCode() == expectedStatus;
  } else {
    vk::vkVariant::vkVariantMapImpl object;
    done = helpers::HttpGetJson(connection, url, object, result, nullptr) &&
           (expectedStatus == 0 || result.getStatusCode() == expectedStatus);
    if (answer) *answer = object;
    return done;
  }
  if (answer) vk::json::Json2Variant::Convert(result.getAnswerText(), *answer);
  return done;
}

// The index and river of that name (a name of the test's own), deleted at the end.
class ScratchIndex {
 public:
  explicit ScratchIndex(const std::string& name) : mName(name) {}
  ~ScratchIndex() {
    EsRequest("DELETE", {"_river", mName});
    EsRequest("DELETE", {mName});
  }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;
  const std::string& name() const { return mName; }

 private:
  std::string mName;
};

}  // namespace vkhttptest
