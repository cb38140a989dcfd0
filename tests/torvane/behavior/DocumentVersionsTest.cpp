/*
 * Checks how the ids and timestamps of required documents are read from PostgreSQL and then
 * compared with what a CouchDB database holds. GetRequiredCouchDbDocumentsList fills a map of id
 * to ts, RequestCouchDbDocumentsVersions posts the ids of such a map to the timestamped view, and
 * GetAllCouchDbDocumentsVersions reads that view without a list of ids. The tests after the first
 * share a fixture that gives each of them a CouchDB database under a fresh name.
 */
#include <gtest/gtest.h>

#include "BehaviorTestSupport.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "torvane/behavior/DocumentVersions.h"

namespace {

using namespace zq::proxy::behavior;
using behaviortest::PutCouchDocument;

// Also what a ts of -1 becomes when it is read as an unsigned number.
constexpr uint64_t kAllOnes = ~uint64_t(0);

TEST(GetRequiredCouchDbDocumentsList, ListsDocumentsWithIdAndTs) {
  ZQ_NEED_PG();
  behaviortest::BuildMetadataDb build("behreq");
  // Two rows have an empty id and p2 has a NULL ts; none of these three reaches the expected map.
  ASSERT_TRUE(build.exec(
      "INSERT INTO \"Metadata\".\"Parts\" VALUES ('p1', 3), ('', 4), ('p2', NULL);"
      "INSERT INTO \"Metadata\".\"Links\" VALUES ('l1', 5);"
      "INSERT INTO \"Metadata\".\"AttachedDocuments\" VALUES ('a1', 6);"
      "INSERT INTO \"Metadata\".\"ProjectDocuments\" VALUES ('', 7), ('pd', 8)"));
  // The call merges into the map it is given: keep stays because no row names it, while p1 goes
  // from 99 to the stored 3.
  RequiredDocumentsMap required{{"keep", 1}, {"p1", 99}};
  vkPgDb::vkPostgreConnection connection(zqtest::PgParameters(build.name()));
  QString error = "untouched";
  ASSERT_TRUE(GetRequiredCouchDbDocumentsList(connection, required, error));
  const RequiredDocumentsMap expected{{"a1", 6}, {"keep", 1}, {"l1", 5}, {"p1", 3}, {"pd", 8}};
  EXPECT_EQ(required, expected) << "an empty project document id names no document";
  EXPECT_EQ(error, "untouched");

  vkPgDb::vkPostgreConnection noSchema(zqtest::PgParameters("postgres"));
  EXPECT_FALSE(GetRequiredCouchDbDocumentsList(noSchema, required, error));
  EXPECT_TRUE(error.startsWith("Failed to retrieve partmetadata and linkmetadata documents ")) << error.toStdString();
  // The prefix alone is 59 characters, so this asks for further text behind it.
  EXPECT_GT(error.size(), 60);

  vkPgDb::vkPostgreConnection missing(zqtest::PgParameters(zqtest::UniqueName("behnodb")));
  EXPECT_FALSE(GetRequiredCouchDbDocumentsList(missing, required, error));
  EXPECT_EQ(error, "Cannot connect back to postgres database");
  // Neither failed call has changed the map filled by the first one.
  EXPECT_EQ(required, expected);
}

class DocumentVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_COUCH();
    ASSERT_TRUE(mKnife.createProjectDb(mDb, false));
  }
  void TearDown() override { mKnife.deleteCouchDb(mDb); }
  // Returns the new revision. The ts is pasted in as raw JSON, so null and -1 can be written too;
  // an empty string leaves the field out.
  std::string put(const std::string& id, const std::string& ts) {
    return PutCouchDocument(mDb, id, "{\"type\":\"partmetadata\"" + (ts.empty() ? "" : ",\"ts\":" + ts) + "}");
  }
  size_t viewPosts() const {
    return vkhttptest::RequestLog("/" + mDb + "/_design/global/_view/timestamped", "POST").size();
  }
  std::string mDb = zqtest::UniqueName("behdocs");
  zq::deployment::MetadataSwissKnife mKnife{nullptr, vkhttptest::Server(), nullptr,
                                            vk::elasticsearch::ESConnectionParameters()};
  vk::http::HttpConnection mCouch{std::vector<std::string>()};
};

TEST_F(DocumentVersionsTest, KeepsWhatCouchDbLacksOrHoldsOlder) {
  put("same", "10");
  const std::string older = put("older", "9");
  put("nots", "");
  const std::string allOnes = put("allones", "4");
  put("notrequired", "1");
  // Three of the five come back. absent has the required ts 7 and no revision; older (9 < 10) has
  // the required ts 10 with the stored revision; allones has the stored ts 4, not the required
  // one. same (10 = 10) and nots are dropped.
  const RequiredDocumentsMap required{
      {"absent", 7}, {"allones", kAllOnes}, {"nots", 10}, {"older", 10}, {"same", 10}};
  // The result replaces the map, so stale must be gone afterwards.
  DocumentVersionsMap versions{{"stale", tTsFullDocumentRev(1, "x")}};
  QString error;
  ASSERT_TRUE(RequestCouchDbDocumentsVersions(mCouch, vkhttptest::Server(), mDb, required, versions, error));
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions["absent"].ts, 7u);
  EXPECT_EQ(versions["absent"].fullRev, "");
  EXPECT_EQ(versions["older"].ts, 10u);
  EXPECT_EQ(versions["older"].fullRev, older);
  EXPECT_EQ(versions["allones"].ts, 4u);
  EXPECT_EQ(versions["allones"].fullRev, allOnes);

  // With nothing required the call succeeds and still empties the map, which held three entries.
  EXPECT_TRUE(RequestCouchDbDocumentsVersions(mCouch, vkhttptest::Server(), mDb, RequiredDocumentsMap(), versions,
                                              error));
  EXPECT_TRUE(versions.empty());

  EXPECT_FALSE(RequestCouchDbDocumentsVersions(mCouch, vkhttptest::Server(), zqtest::UniqueName("behnone"), required,
                                               versions, error));
  EXPECT_EQ(error, "Failed to download build, cannot get existing couchdb files versions");
}

// The view emits "ts" as it is: a null one makes the row callback refuse the row,
// and the reader ends its walk there, still reporting the view as read.
TEST_F(DocumentVersionsTest, ReadsTheWholeViewUpToARowOfAnotherForm) {
  const std::string a = put("a", "1");
  put("b", "-1");
  put("m", "null");
  put("z", "3");
  DocumentVersionsMap versions{{"kept", tTsFullDocumentRev(2, "r")}};
  QString error;
  // Passing false adds to the map, so kept survives; the later call with true drops it.
  ASSERT_TRUE(GetAllCouchDbDocumentsVersions(mCouch, vkhttptest::Server(), mDb, versions, false, error));
  std::string ids;
  for (const auto& entry : versions) ids += entry.first + " ";
  EXPECT_EQ(ids, "a b com.morvanta:projectstatus kept ");
  EXPECT_EQ(versions["a"].fullRev, a);
  EXPECT_EQ(versions["a"].ts, 1u);
  EXPECT_EQ(versions["b"].ts, kAllOnes);
  EXPECT_EQ(versions.count("z"), 0u) << "after the null ts";
  ASSERT_TRUE(GetAllCouchDbDocumentsVersions(mCouch, vkhttptest::Server(), mDb, versions, true, error));
  EXPECT_EQ(versions.count("kept"), 0u);
}

TEST_F(DocumentVersionsTest, SendsTheKeysInBatchesOf100000) {
  RequiredDocumentsMap required;
  // The loop includes its bound, so there are 100001 ids: one full batch and a second with a
  // single key. Starting at 1000000 gives each number seven digits.
  for (int i = 0; i <= 100000; ++i) required.emplace("d" + std::to_string(1000000 + i), 5);
  DocumentVersionsMap versions;
  QString error;
  ASSERT_TRUE(RequestCouchDbDocumentsVersions(mCouch, vkhttptest::Server(), mDb, required, versions, error));
  EXPECT_EQ(versions.size(), required.size());
  const vk::vkVariant::vkVariantListImpl posts =
      vkhttptest::RequestLog("/" + mDb + "/_design/global/_view/timestamped", "POST");
  ASSERT_EQ(posts.size(), 2u);
  vk::vkVariant::vkVariantMapImpl last;
  const vk::vkVariant body = posts[1].asMap().getValuePath("body", vk::vkVariant());
  // The logged body may be JSON text or an already parsed map; both end up in last.
  if (body.isString()) vk::json::Json2Variant::Convert(body.asString(), last);
  else if (body.isMap()) last = body.asMap();
  EXPECT_EQ(last.getValuePath("keys", vk::vkVariant()).asList().size(), 1u);
}

}  // namespace
