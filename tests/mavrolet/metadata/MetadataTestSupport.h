#pragma once

#include <QFile>
#include <QString>

#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "common/ClockControl.h"
#include "common/TestEnv.h"
#include "common/WaitFor.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "platform/vkhttp/EsTestSupport.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/HttpHelpers.h"
#include "vkjson/Json2Variant.h"

// What the MetadataSwissKnife tests share on top of the CouchDB-compatible test
// server's helpers (scratch databases, faults, request log).
namespace metadatatest {

using vkhttptest::EsFault;
using vkhttptest::EsKnob;
using vkhttptest::EsRequest;
using vkhttptest::EsRequestLog;
using vkhttptest::EsServer;
using vkhttptest::Fault;
using vkhttptest::Quoted;
using vkhttptest::RequestLog;
using vkhttptest::ScratchDatabase;
using vkhttptest::ScratchIndex;
using vkhttptest::Server;
namespace helpers = vk::http::HttpHelpers;

// An object on the test server with connections of its own and no Elasticsearch.
inline zq::deployment::MetadataSwissKnife Knife(const vk::couch::CouchConnectionParameters& server = Server()) {
  return zq::deployment::MetadataSwissKnife(nullptr, server, nullptr, vk::elasticsearch::ESConnectionParameters());
}

// An object on both test servers, with connections of its own.
inline zq::deployment::MetadataSwissKnife EsKnife(
    const vk::couch::CouchConnectionParameters& couchDb = Server(),
    const vk::elasticsearch::ESConnectionParameters& elasticSearch = EsServer()) {
  return zq::deployment::MetadataSwissKnife(nullptr, couchDb, nullptr, elasticSearch);
}

// Runs the layer's time base and sleeps `scale` times faster for the scope, so that
// waits of seconds take a fraction of that; the server's delays stay real time.
class ClockScale {
 public:
  explicit ClockScale(int scale) { zqtest::SetClockScaleForTests(scale); }
  ~ClockScale() { zqtest::SetClockScaleForTests(1); }
  ClockScale(const ClockScale&) = delete;
  ClockScale& operator=(const ClockScale&) = delete;
};

// The test server's address below a path segment of the test's own. Nothing of the
// server lives there, so every request to it is answered by a fault of that test;
// that lets a test fake a server-wide answer ("_all_dbs", a version probe) without
// disturbing the tests running beside it.
inline vk::couch::CouchConnectionParameters PrivateServer(const std::string& segment) {
  return vk::couch::CouchConnectionParameters(Server().toUrl(segment));
}

// A fault that answers every request on `path` with `status` and the JSON `body`.
inline std::string AnswerSpec(const std::string& path, int status, const std::string& body,
                              const std::string& method = "*") {
  return "{\"method\":" + Quoted(method) + ",\"path\":" + Quoted(path) + ",\"status\":" + std::to_string(status) +
         ",\"body\":" + body + "}";
}

inline std::string DropSpec(const std::string& path, const std::string& method = "*") {
  return "{\"method\":" + Quoted(method) + ",\"path\":" + Quoted(path) + ",\"drop\":true}";
}

inline bool PutDocument(const std::string& database, const std::string& id, const std::string& json) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  return helpers::HttpPutJson(connection, Server().toDocumentUrl(database, id), json.data(), json.size(), 0, result,
                              nullptr);
}

inline bool GetDocument(const std::string& database, const std::string& id, vk::vkVariant::vkVariantMapImpl& out) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  return helpers::HttpGetJson(connection, Server().toDocumentUrl(database, id), out, result, nullptr);
}

// Has the test server show the "_replicator" document `id` in the "error" state.
inline bool ForceReplicationError(const std::string& id, const std::string& reason) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  const std::string body = "{\"id\":" + Quoted(id) + ",\"reason\":" + Quoted(reason) + "}";
  helpers::HttpResult result;
  return helpers::HttpPostJson(connection, Server().toUrl(std::vector<std::string>{"_zqtest", "replication_error"}),
                               body.data(), body.size(), 200, result, nullptr);
}

using zqtest::WaitFor;

// True when some captured line holds `text` (a password that must not be logged).
inline bool LogHolds(const zqtest::CapturingLog& log, const std::string& text) {
  for (const auto& entry : log.entries()) {
    if (entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

inline std::string ReadResource(const char* path) {
  QFile file(QString::fromUtf8(path));
  if (!file.open(QIODevice::ReadOnly)) return std::string();
  return file.readAll().toStdString();
}

}  // namespace metadatatest
