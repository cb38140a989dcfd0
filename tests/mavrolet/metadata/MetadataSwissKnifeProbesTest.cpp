// Version probes, against the CouchDB-compatible test server. The Elasticsearch and
// file server answers are the server's faults under a path of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MetadataTestSupport.h"
#include "common/CapturingLog.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"

namespace {

using namespace metadatatest;
using zq::deployment::MetadataSwissKnife;

using Probe = std::function<bool(vk::http::HttpConnection*, const vk::Url&, std::string&)>;

struct ProbeCase {
  std::string answer;  // JSON body, status 200; empty: the connection is dropped
  bool read;
  std::string text;  // the version, or the critical line (empty: only checked to start with the probe name)
};

void RunProbeCases(const char* name, const Probe& probe, const std::string& faultSuffix,
                   const std::vector<ProbeCase>& cases) {
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string segment = zqtest::UniqueName("srv");
    const std::string path = "/" + segment + faultSuffix;
    Fault fault(c.answer.empty() ? DropSpec(path, "GET") : AnswerSpec(path, 200, c.answer, "GET"));
    ASSERT_TRUE(fault.active());
    zqtest::CapturingLog log;
    std::string version = "old";
    EXPECT_EQ(probe(nullptr, Server().toUrl(segment), version), c.read);
    std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    if (c.read) {
      EXPECT_EQ(version, c.text);
      EXPECT_TRUE(critical.empty());
      continue;
    }
    EXPECT_EQ(version, "");
    ASSERT_EQ(critical.size(), 1u);
    if (c.text.empty()) {
      EXPECT_EQ(critical[0].rfind(std::string(name) + " ", 0), 0u) << critical[0];
    } else {
      EXPECT_EQ(critical[0], c.text);
    }
  }
}

TEST(MetadataSwissKnifeProbes, CouchServerVersionOfTheRealServer) {
  ZQ_NEED_COUCH();
  std::string version = "old";
  ASSERT_TRUE(MetadataSwissKnife::GetCouchServerVersion(nullptr, Server(), version));
  EXPECT_FALSE(version.empty());

  // A connection given stays the caller's and usable.
  vk::http::HttpConnection connection{std::vector<std::string>()};
  std::string again;
  ASSERT_TRUE(MetadataSwissKnife::GetCouchServerVersion(&connection, Server(), again));
  EXPECT_EQ(again, version);
  helpers::HttpResult result;
  EXPECT_TRUE(helpers::HttpHead(connection, Server(), result, nullptr));
}

TEST(MetadataSwissKnifeProbes, CouchDocumentVersion) {
  ZQ_NEED_COUCH();
  ScratchDatabase database("mprb");
  ASSERT_TRUE(database.created());
  ASSERT_TRUE(PutDocument(database.name(), "text", "{\"version\":\"5.0\"}"));
  ASSERT_TRUE(PutDocument(database.name(), "number", "{\"version\":3}"));
  ASSERT_TRUE(PutDocument(database.name(), "none", "{\"versions\":\"5.0\"}"));
  zqtest::CapturingLog log;
  std::string version;
  ASSERT_TRUE(MetadataSwissKnife::GetCouchDocumentVersion(nullptr, Server().toDocumentUrl(database.name(), "text"),
                                                          version));
  EXPECT_EQ(version, "5.0");
  ASSERT_TRUE(MetadataSwissKnife::GetCouchDocumentVersion(nullptr, Server().toDocumentUrl(database.name(), "number"),
                                                          version));
  EXPECT_EQ(version, "3");
  EXPECT_TRUE(log.entries().empty());

  EXPECT_FALSE(MetadataSwissKnife::GetCouchDocumentVersion(nullptr, Server().toDocumentUrl(database.name(), "none"),
                                                           version));
  EXPECT_EQ(version, "");
  EXPECT_FALSE(MetadataSwissKnife::GetCouchDocumentVersion(
      nullptr, Server().toDocumentUrl(database.name(), "missing"), version));
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            (std::vector<std::string>{"GetCouchDocumentVersion: json is not valid, missing version",
                                      "GetCouchDocumentVersion not_found: missing"}));
}

TEST(MetadataSwissKnifeProbes, CouchServerVersionAnswers) {
  ZQ_NEED_COUCH();
  RunProbeCases("GetCouchServerVersion", MetadataSwissKnife::GetCouchServerVersion, "",
                {
                    {"{\"couchdb\":\"Welcome\",\"version\":\"1.6.1\"}", true, "1.6.1"},
                    {"{\"couchdb\":\"Welcome\"}", false, "GetCouchServerVersion: json is not valid, missing version"},
                    {"[\"version\"]", false, "GetCouchServerVersion the answer is not a JSON object"},
                    {"", false, ""},
                });
}

TEST(MetadataSwissKnifeProbes, ElasticSearchServerVersionAnswers) {
  ZQ_NEED_COUCH();
  const std::string missingNumber = "GetElasticSearchServerVersion: json is not valid, missing number in version";
  RunProbeCases("GetElasticSearchServerVersion", MetadataSwissKnife::GetElasticSearchServerVersion, "",
                {
                    {"{\"version\":{\"number\":\"1.7.3\"}}", true, "1.7.3"},
                    {"{\"version\":{\"number\":2}}", true, "2"},
                    {"{\"version\":\"1.7.3\"}", false, missingNumber},
                    {"{\"version\":{}}", false, missingNumber},
                    {"{\"number\":\"1.7.3\"}", false,
                     "GetElasticSearchServerVersion: json is not valid, missing version"},
                    {"", false, ""},
                });
}

TEST(MetadataSwissKnifeProbes, FileServerVersionAnswers) {
  ZQ_NEED_COUCH();
  const std::string invalid = "GetFileServerVersion: json is not valid, missing version";
  RunProbeCases("GetFileServerVersion", MetadataSwissKnife::GetFileServerVersion, "/getversion.cgi",
                {
                    {"{\"type\":\"fileserver\",\"version\":{\"number\":\"2.2.6\"}}", true, "2.2.6"},
                    {"{\"version\":{\"number\":\"2.2.6\"}}", false, invalid},
                    {"{\"type\":\"couchdb\",\"version\":{\"number\":\"2.2.6\"}}", false, invalid},
                    {"{\"type\":\"fileserver\",\"version\":\"2.2.6\"}", false, invalid},
                    {"{\"type\":\"fileserver\"}", false, invalid},
                    {"{\"type\":\"fileserver\",\"version\":{}}", false,
                     "GetFileServerVersion: json is not valid, missing number in version"},
                    {"", false, ""},
                });
}

TEST(MetadataSwissKnifeProbes, RefusedRequestsNameTheProbe) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  Fault fault(AnswerSpec("/" + segment + "*", 503, "{\"error\":\"injected\",\"reason\":\"forced by the test\"}"));
  const vk::Url url = Server().toUrl(segment);
  const std::pair<const char*, Probe> probes[] = {
      {"GetElasticSearchServerVersion", MetadataSwissKnife::GetElasticSearchServerVersion},
      {"GetCouchServerVersion", MetadataSwissKnife::GetCouchServerVersion},
      {"GetCouchDocumentVersion", MetadataSwissKnife::GetCouchDocumentVersion},
      {"GetFileServerVersion", MetadataSwissKnife::GetFileServerVersion},
  };
  vk::http::HttpConnection connection{std::vector<std::string>()};
  for (const auto& probe : probes) {
    zqtest::CapturingLog log;
    std::string version = "old";
    EXPECT_FALSE(probe.second(&connection, url, version));
    EXPECT_EQ(version, "");
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{std::string(probe.first) + " injected: forced by the test"});
  }
  EXPECT_EQ(RequestLog("/" + segment + "/getversion.cgi", "GET").size(), 1u);
}

}  // namespace
