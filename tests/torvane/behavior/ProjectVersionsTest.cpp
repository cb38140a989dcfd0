/*
 * Checks how a project's version, status and sequence numbers are read from its CouchDB database
 * and its Elasticsearch index. The first three tests cover the parsing and encoding helpers and
 * need no server. The others share a fixture in which database and index have the same name: a
 * test writes a status document, index settings or a river sequence, then reads them back through
 * the functions under test. In these tests a status document of version 5.0 counts as current and
 * one of 4.0 does not.
 */
#include <gtest/gtest.h>

#include "BehaviorTestSupport.h"
#include "torvane/behavior/ProjectVersions.h"
#include "torvane/proxydb/ProxyDbGenerationProject.h"
#include "vksystem/vkBase64.h"

namespace {

using namespace zq::proxy::behavior;
using behaviortest::PutCouchDocument;
using vkhttptest::ScratchDatabase;
using vkhttptest::ScratchIndex;

TEST(ExtractCouchRevision, ReadsTheNumberBeforeTheHyphen) {
  // The number can change even when the result is false: 12a-abc fails but leaves 12, and x-1
  // fails and leaves 0. Without a hyphen the number is not touched. With nothing before the hyphen
  // the call succeeds and 77 stays.
  struct Case {
    const char* text;
    bool result;
    uint64_t number;  // from a start value of 77
  } cases[] = {
      {"12-abc", true, 12}, {"no hyphen", false, 77}, {"12a-abc", false, 12},
      {"-abc", true, 77},   {" 7-x", true, 7},        {"x-1", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t number = 77;
    EXPECT_EQ(ExtractCouchRevision(c.text, number), c.result) << c.text;
    EXPECT_EQ(number, c.number) << c.text;
  }
}

TEST(ParseCouchRow, NeedsKeyAndRevisionAndNoError) {
  vk::vkVariant::vkVariantMapImpl value{{"rev", vk::vkVariant("3-f00")}};
  vk::vkVariant::vkVariantMapImpl row{{"key", vk::vkVariant("doc")}, {"value", vk::vkVariant(value)}};
  std::string id, revision = "kept";
  uint64_t number = 9;
  ASSERT_TRUE(ParseCouchRow(vk::vkVariant(row), id, revision, number));
  EXPECT_EQ(id, "doc");
  EXPECT_EQ(revision, "3-f00");
  EXPECT_EQ(number, 3u);

  // An error entry makes the row fail although key and revision are still there. The id is then
  // emptied and the number set to 0, but the revision keeps its old text.
  row["error"] = vk::vkVariant("not_found");
  revision = "kept";
  EXPECT_FALSE(ParseCouchRow(vk::vkVariant(row), id, revision, number));
  EXPECT_EQ(id, "");
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(revision, "kept");
  EXPECT_FALSE(ParseCouchRow(vk::vkVariant("text"), id, revision, number));
}

TEST(ComputeProjectStatusJsonLightB64, LeavesOutTheHeavyKeysAndTheCallersMap) {
  vk::vkVariant::vkVariantMapImpl document;
  // These six keys are the ones left out, so nothing but an empty object remains. The size check
  // after the call shows that the caller's map was not stripped itself.
  for (const char* key : {"buildparameters", "_id", "_rev", "ts", "subtype", "type"}) document[key] = vk::vkVariant(1);
  EXPECT_EQ(ComputeProjectStatusJsonLightB64(document), vk::base64Encode("{}"));
  EXPECT_EQ(document.size(), 6u);
  document["status"] = vk::vkVariant("idle");
  EXPECT_EQ(ComputeProjectStatusJsonLightB64(document), vk::base64Encode("{\"status\":\"idle\"}"));
}

class ProjectVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_COUCH();
    ZQ_NEED_ES();
    ASSERT_TRUE(mDb.created());
  }
  // Keeps the latest revision, because CouchDB accepts a new body for an existing document only
  // together with its current _rev.
  void putStatus(const std::string& body) { mRevision = PutCouchDocument(mDb.name(), ProjectStatusDocumentId(), body); }
  std::string mRevision;
  void putIndex(const std::string& settings) {
    ASSERT_TRUE(vkhttptest::EsRequest("PUT", {mDb.name()}, "{\"settings\":" + settings + "}"));
  }
  // Both found flags start as true, so a store that is missing must be actively reported as such
  // to pass MissingOrOlderStores.
  ProjectDbsStatus read() {
    ProjectDbsStatus status;
    status.couchDocFound = status.esIndexFound = true;  // every field is written
    RetrieveProjectVersions(mCouch, mEs, vkhttptest::Server(), vkhttptest::EsServer(), mDb.name(), status);
    return status;
  }
  // Must stay declared before mIndex, which is constructed from its name.
  ScratchDatabase mDb{"behprj"};
  ScratchIndex mIndex{mDb.name()};
  vk::http::HttpConnection mCouch{std::vector<std::string>()};
  vk::http::HttpConnection mEs{std::vector<std::string>()};
};

TEST_F(ProjectVersionsTest, ReadsBothStores) {
  putStatus("{\"status\":\"errorfeeding\",\"version\":\"5.0\"}");
  putIndex("{\"projectversion\":\"5.0\"}");
  ProjectDbsStatus status = read();
  EXPECT_EQ(status.status, zq::proxy::PS_ConnectorError);
  EXPECT_TRUE(status.couchDocFound && status.couchVersionOk && status.esIndexFound && status.esVersionOk);

  std::string revision;
  // A start value that differs from the expected status, so that a missing write would show.
  zq::proxy::ProjectStatus projectStatus = 5;
  EXPECT_TRUE(RetrieveProjectStatusAndRev(mCouch, vkhttptest::Server().toDatabaseUrl(mDb.name()), revision,
                                          projectStatus));
  // The document has been written once, hence revision 1 and, below, sequence number 1.
  EXPECT_EQ(revision.substr(0, 2), "1-");
  EXPECT_EQ(projectStatus, zq::proxy::PS_ConnectorError);

  uint64_t sequence = 0;
  EXPECT_TRUE(RetrieveProjectSequenceNumber(mCouch, vkhttptest::Server().toDatabaseUrl(mDb.name()), sequence));
  EXPECT_EQ(sequence, 1u);
  EXPECT_TRUE(RefreshProjectESIndex(mEs, mDb.name(), vkhttptest::EsServer()));
}

TEST_F(ProjectVersionsTest, MissingOrOlderStores) {
  ProjectDbsStatus status = read();  // neither store
  EXPECT_EQ(status.status, 0);
  EXPECT_FALSE(status.couchDocFound || status.couchVersionOk || status.esIndexFound || status.esVersionOk);
  std::string revision = "x";
  zq::proxy::ProjectStatus projectStatus = 5;
  EXPECT_FALSE(RetrieveProjectStatusAndRev(mCouch, vkhttptest::Server().toDatabaseUrl(mDb.name()), revision,
                                           projectStatus));
  // A failed read resets both outputs instead of leaving x and 5 in them.
  EXPECT_EQ(revision, "");
  EXPECT_EQ(projectStatus, 0);

  putStatus("{\"status\":\"idle\",\"version\":\"5.0\"}");
  // An index without the projectversion setting is found, but its version is not accepted; the
  // CouchDB result does not depend on it.
  putIndex("{\"other\":\"1\"}");
  status = read();
  EXPECT_TRUE(status.couchVersionOk && status.esIndexFound);
  EXPECT_FALSE(status.esVersionOk);
}

TEST_F(ProjectVersionsTest, GenerationProjectFlagsOnlyFromACurrentDocument) {
  putStatus("{\"status\":\"idle\",\"version\":\"4.0\",\"connectorstatus\":{\"isbuildable\":false}}");
  zq::proxy::ProxyDb::GenerationProject project;
  // Both flags start as false. The old document has no rebuild flag, and a missing flag would read
  // as true, so needRebuild staying false shows that the flags were not read at all. Project id
  // and status are filled in all the same.
  project.isBuildable = project.needRebuild = false;
  bool found = false, versionOk = true;
  LoadProjectStatusFromCdb(mCouch, vkhttptest::Server(), mDb.name(), project, found, versionOk);
  EXPECT_TRUE(found);
  EXPECT_FALSE(versionOk);
  EXPECT_EQ(project.projectId, mDb.name());
  EXPECT_EQ(project.status, zq::proxy::PS_Idle);
  EXPECT_FALSE(project.isBuildable || project.needRebuild);
  EXPECT_EQ(project.projectStatusJsonB64, "");

  // The body is built before putStatus stores the new revision, so mRevision is still that of the
  // first write.
  putStatus("{\"_rev\":\"" + mRevision + "\",\"status\":\"idle\",\"version\":\"5.0\"}");
  LoadProjectStatusFromCdb(mCouch, vkhttptest::Server(), mDb.name(), project, found, versionOk);
  EXPECT_TRUE(versionOk);
  EXPECT_TRUE(project.isBuildable && project.needRebuild) << "missing flags read as true";
  EXPECT_EQ(project.projectStatusJsonB64, vk::base64Encode("{\"status\":\"idle\",\"version\":\"5.0\"}"));
}

TEST_F(ProjectVersionsTest, RiverSequence) {
  uint64_t sequence = 7;
  // A missing sequence document is no failure: the call succeeds and sets the number to 0.
  EXPECT_TRUE(RetrieveProjectESRiverSequenceNumber(mEs, mDb.name(), vkhttptest::EsServer(), sequence))
      << "no sequence document yet";
  EXPECT_EQ(sequence, 0u);
  behaviortest::PutRiverSeq(mDb.name(), "42");
  EXPECT_TRUE(RetrieveProjectESRiverSequenceNumber(mEs, mDb.name(), vkhttptest::EsServer(), sequence));
  EXPECT_EQ(sequence, 42u);
  behaviortest::PutRiverSeq(mDb.name(), "12-g1AAA");
  // Text behind the number makes the read fail, and the result is 0, not 12.
  EXPECT_FALSE(RetrieveProjectESRiverSequenceNumber(mEs, mDb.name(), vkhttptest::EsServer(), sequence));
  EXPECT_EQ(sequence, 0u);
}

}  // namespace
