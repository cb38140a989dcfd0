#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/TestEnv.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"

namespace vkhttptest {

namespace helpers = vk::http::HttpHelpers;

// The CouchDB-compatible test server, with the credentials of ZQ_TEST_COUCH_URL.
inline vk::couch::CouchConnectionParameters Server() { return vk::couch::CouchConnectionParameters(zqtest::CouchUrl()); }

// A database of the test's own, deleted at the end.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix, const std::string& suffix = "")
      : mName(zqtest::UniqueName(prefix) + suffix) {
    helpers::HttpResult result;
    mCreated = helpers::HttpPutJson(mConnection, Server().toDatabaseUrl(mName), nullptr, 0, 201, result, nullptr);
  }
  ~ScratchDatabase() {
    helpers::HttpResult result;
    helpers::HttpDelete(mConnection, Server().toDatabaseUrl(mName), result, nullptr);
  }
  bool created() const { return mCreated; }
  const std::string& name() const { return mName; }

 private:
  vk::http::HttpConnection mConnection{std::vector<std::string>()};
  std::string mName;
  bool mCreated = false;
};

// An entry of a test server's control API ("faults", or the Elasticsearch server's
// "knobs"; see the headers of tests/servers/*/server.js), removed at the end of the
// scope. `spec` is the entry's JSON object.
class ControlEntry {
 public:
  ControlEntry(const vk::Url& server, const std::string& kind, const std::string& spec)
      : mServer(server), mKind(kind) {
    vk::vkVariant::vkVariantMapImpl answer;
    helpers::HttpResult result;
    if (helpers::HttpPostJson(mConnection, mServer.toUrl(std::vector<std::string>{"_zqtest", mKind}), spec.data(),
                              spec.size(), 201, result, nullptr) &&
        vk::json::Json2Variant::Convert(result.getAnswerText(), answer)) {
      mId = answer.value<std::string>("id", "");
    }
  }
  ~ControlEntry() {
    if (mId.empty()) return;
    helpers::HttpResult result;
    helpers::HttpDelete(mConnection, mServer.toUrl(std::vector<std::string>{"_zqtest", mKind, mId}), result, nullptr);
  }
  ControlEntry(const ControlEntry&) = delete;
  ControlEntry& operator=(const ControlEntry&) = delete;
  bool active() const { return !mId.empty(); }

 private:
  vk::http::HttpConnection mConnection{std::vector<std::string>()};
  vk::Url mServer;
  std::string mKind;
  std::string mId;
};

// A fault of a test server (by default the CouchDB-compatible one).
class Fault : public ControlEntry {
 public:
  explicit Fault(const std::string& spec) : ControlEntry(Server(), "faults", spec) {}
  Fault(const vk::Url& server, const std::string& spec) : ControlEntry(server, "faults", spec) {}
};

// The log of a test server (by default the CouchDB-compatible one) of the requests
// whose encoded path matches `pathGlob`.
inline vk::vkVariant::vkVariantListImpl RequestLog(const std::string& pathGlob, const std::string& method = "",
                                                   const vk::Url& server = Server()) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  vk::Url::QueryList query{{"path", pathGlob}};
  if (!method.empty()) query.emplace_back("method", method);
  vk::vkVariant::vkVariantListImpl entries;
  helpers::HttpResult result;
  helpers::HttpGetJson(connection, server.toUrl(std::vector<std::string>{"_zqtest", "log"}, query), entries, result,
                       nullptr);
  return entries;
}

// The most memory this process has held so far: what a call added shows as growth.
inline size_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// A JSON text for the fault specs: the text quoted as a JSON string.
inline std::string Quoted(const std::string& text) {
  std::string out;
  vk::json::Json2Variant::Convert(vk::vkVariant(text), out);
  return out;
}

}  // namespace vkhttptest
