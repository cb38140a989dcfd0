/*
 * Follows CheckForEsSync as it compares the timestamps in a build's metadata tables with the
 * documents of an Elasticsearch index. The tests play the river themselves: they write its mapping
 * revision, its sequence and the indexed documents, then call check() again and look at the result
 * and the reason. The fixture keeps one CheckForEsSync for all calls of a test, because confirmed
 * rows and the wait clock live on between calls. Time-outs are reached by moving the test clock,
 * not by sleeping.
 */
#include <gtest/gtest.h>

#include "BehaviorTestSupport.h"
#include "common/CapturingLog.h"
#include "common/ClockControl.h"
#include "torvane/behavior/CheckForEsSync.h"

namespace {

using zq::proxy::CheckForEsSync;
using behaviortest::PutEsDocument;
using behaviortest::PutRiverMeta;
using behaviortest::PutRiverSeq;

class CheckForEsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    ZQ_NEED_ES();
  }
  // The default of ten minutes keeps the time-out and the refresh at half time out of the tests
  // that are not about them.
  CheckForEsSync::SyncResult check(uint32_t timeoutMs = 600000) {
    return mCheck.checkForSync(mProject, mBuild.name(), zqtest::PgParameters("postgres"), mEs, vkhttptest::EsServer(),
                               timeoutMs);
  }
  void index(const std::string& id, const std::string& source) {
    PutEsDocument({mProject, "partmetadata", id}, source);
  }
  // Counts the refresh requests for this index alone; its unique name keeps those for other
  // indexes out.
  size_t refreshes() const { return vkhttptest::EsRequestLog("/" + mProject + "/_refresh", "POST").size(); }

  // Must stay the first member: members are initialised in the order of declaration, and mIndex
  // takes this name.
  std::string mProject = zqtest::UniqueName("behsync");
  vkhttptest::ScratchIndex mIndex{mProject};
  behaviortest::BuildMetadataDb mBuild{"behsyncbuild"};
  vk::http::HttpConnection mEs{std::vector<std::string>()};
  CheckForEsSync mCheck;
};

TEST_F(CheckForEsSyncTest, WaitsForTheRiverThenSyncsAnEmptyBuild) {
  EXPECT_EQ(check(), CheckForEsSync::Waiting);
  EXPECT_EQ(mCheck.getLastWaitReasonOrError(), "Wait for index/river creation");
  PutRiverMeta(mProject, "r1");
  // The four tables are empty, so once the river's mapping revision can be read nothing is left to
  // wait for.
  EXPECT_EQ(check(), CheckForEsSync::Synced);
  EXPECT_EQ(mCheck.getLastWaitReasonOrError(), "");
}

// "B" sorts before "a" byte-wise and after it in most locales: the page order and
// the merge must agree.
TEST_F(CheckForEsSyncTest, NamesTheFirstMissingOrOlderDocument) {
  PutRiverMeta(mProject, "r1");
  // 'B' is byte 0x42 and 'a' is 0x61, so 'B' comes first. 'c' has no timestamp and is never put
  // into the index, yet the check reaches Synced below: such a row is not waited for.
  ASSERT_TRUE(mBuild.exec("INSERT INTO \"Metadata\".\"Parts\" VALUES ('a', 5), ('B', 5), ('c', NULL);"
                          "INSERT INTO \"Metadata\".\"Links\" VALUES ('l1', 2)"));
  index("l1", "{\"ts\":2}");
  index("a", "{\"ts\":5}");
  EXPECT_EQ(check(), CheckForEsSync::Waiting);
  EXPECT_EQ(mCheck.getLastWaitReasonOrError(), "Wait for Document 'B' (not found in index)");
  index("B", "{\"other\":1}");  // no "ts": counts as 0
  EXPECT_EQ(check(), CheckForEsSync::Waiting);
  EXPECT_EQ(mCheck.getLastWaitReasonOrError(), "Wait for Document 'B' (found an older version 0, was expected at least 5)");
  index("B", "{\"ts\":5}");  // equal is new enough
  EXPECT_EQ(check(), CheckForEsSync::Synced);

  // Confirmed rows are not asked for again: a new, older copy in the index goes
  // unnoticed until the mapping revision changes, which starts everything afresh.
  index("a", "{\"ts\":1}");
  EXPECT_EQ(check(), CheckForEsSync::Synced);
  // With the progress dropped, 'a' is compared again, and its indexed 1 is below the 5 of the
  // table.
  PutRiverMeta(mProject, "r2");
  EXPECT_EQ(check(), CheckForEsSync::Waiting);
  EXPECT_EQ(mCheck.getLastWaitReasonOrError(), "Wait for Document 'a' (found an older version 1, was expected at least 5)");
}

TEST_F(CheckForEsSyncTest, FailuresKeepTheProgress) {
  PutRiverMeta(mProject, "r1");
  ASSERT_TRUE(mBuild.exec("INSERT INTO \"Metadata\".\"ProjectDocuments\" VALUES ('p', 1)"));
  {
    // The fault lasts to the end of the block, so the last check of this test meets the real index
    // again.
    vkhttptest::EsFault fault("{\"method\":\"POST\",\"path\":\"/" + mProject + "/_search\",\"status\":500}");
    EXPECT_EQ(check(), CheckForEsSync::Failed);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the text is left open.
    EXPECT_EQ(mCheck.getLastWaitReasonOrError().rfind("Fail to fetch documents from elastic search index post error ", 0),
              0u)
        << mCheck.getLastWaitReasonOrError();
  }
  {
    // An answer with status 200 whose hit is a number instead of an object must count as a
    // failure, not as a missing document.
    vkhttptest::EsFault fault("{\"method\":\"POST\",\"path\":\"/" + mProject +
                              "/_search\",\"status\":200,\"body\":{\"hits\":{\"hits\":[1]}}}");
    EXPECT_EQ(check(), CheckForEsSync::Failed);
    EXPECT_EQ(mCheck.getLastWaitReasonOrError().rfind("Es search result is not a valid json {\"hits\":{\"hits\":[1]}}", 0),
              0u)
        << mCheck.getLastWaitReasonOrError();
  }
  // A second object keeps this failure out of the state of mCheck, which goes on below after its
  // own two failures.
  CheckForEsSync other;
  EXPECT_EQ(other.checkForSync(mProject, "behsync_no_such_db", zqtest::PgParameters("postgres"), mEs,
                               vkhttptest::EsServer(), 1000),
            CheckForEsSync::Failed);
  EXPECT_EQ(other.getLastWaitReasonOrError().rfind("Fail to open postgres connection ", 0), 0u);
  index("p", "{\"ts\":1}");
  EXPECT_EQ(check(), CheckForEsSync::Synced);
}

// Real time goes on under the test clock: each step stays clear of the limits by
// more than the few milliseconds a check takes.
TEST_F(CheckForEsSyncTest, RefreshesOnceAtHalfTimeAndTimesOut) {
  zqtest::CapturingLog log;
  ASSERT_TRUE(vkhttptest::EsRequest("PUT", {mProject}, "{}"));
  PutRiverMeta(mProject, "r1");
  PutRiverSeq(mProject, "3");
  ASSERT_TRUE(mBuild.exec("INSERT INTO \"Metadata\".\"AttachedDocuments\" VALUES ('doc', 1)"));
  // With a limit of 10000 the refresh is due after 5000. The checks fall at about 0, 4900, 5100
  // (refresh) and 9100, all within the limit.
  EXPECT_EQ(check(10000), CheckForEsSync::Waiting);  // the wait clock starts
  zqtest::AdvanceClockForTests(4900);
  EXPECT_EQ(check(10000), CheckForEsSync::Waiting);
  EXPECT_EQ(refreshes(), 0u);
  zqtest::AdvanceClockForTests(200);
  EXPECT_EQ(check(10000), CheckForEsSync::Waiting);
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogDebug, "Trigger refresh of index " + mProject + " to ensure that it is up to date, {"));
  zqtest::AdvanceClockForTests(4000);
  EXPECT_EQ(check(10000), CheckForEsSync::Waiting);
  EXPECT_EQ(refreshes(), 1u) << "one refresh per wait";

  // The river moved: both delays start again.
  PutRiverSeq(mProject, "4");
  // This makes about 11100 since the first check, beyond the limit; the result is still Waiting
  // only because the changed sequence restarts the clock here.
  zqtest::AdvanceClockForTests(2000);
  EXPECT_EQ(check(10000), CheckForEsSync::Waiting);
  // Counted from the restart: 9000 is past half time, hence the second refresh, and the next step
  // gives 10100, past the limit.
  zqtest::AdvanceClockForTests(9000);
  EXPECT_EQ(check(10000), CheckForEsSync::Waiting);
  EXPECT_EQ(refreshes(), 2u);
  zqtest::AdvanceClockForTests(1100);
  EXPECT_EQ(check(10000), CheckForEsSync::TimedOut);
  const std::string reason = mCheck.getLastWaitReasonOrError();
  const std::string wait = "Wait for Document 'doc' (not found in index) ";
  ASSERT_EQ(reason.substr(0, wait.size()), wait);
  vk::vkVariant::vkVariantMapImpl info;
  // The reason of a time-out is the usual wait text, a space and a JSON object; converting the
  // rest shows that nothing else follows.
  ASSERT_TRUE(vk::json::Json2Variant::Convert(reason.substr(wait.size()), info)) << reason;
  // The sequence was written as the string "4" but is reported as a number.
  EXPECT_EQ(info["es_river_seq"], vk::vkVariant(int64_t(4)));
  EXPECT_EQ(info["mapping_rev"], vk::vkVariant("r1"));
  // No document was ever put into this index, so its count is 0.
  EXPECT_EQ(info["doc"], vk::vkVariant(int64_t(0)));
  EXPECT_EQ(info["status"], vk::vkVariant("yellow"));
  EXPECT_EQ(info.count("http_error"), 0u);
}

TEST_F(CheckForEsSyncTest, ZeroTimeOutEndsAfterOneMillisecond) {
  ASSERT_TRUE(vkhttptest::EsRequest("PUT", {mProject}, "{}"));
  PutRiverMeta(mProject, "r1");
  ASSERT_TRUE(mBuild.exec("INSERT INTO \"Metadata\".\"Links\" VALUES ('l', 1)"));
  check(0);  // starts the wait clock; Waiting unless the millisecond turned meanwhile
  // With a limit of 0, half time and time-out fall together, so this one step shows which of them
  // is looked at first.
  zqtest::AdvanceClockForTests(1);
  EXPECT_EQ(check(0), CheckForEsSync::TimedOut);
  EXPECT_EQ(refreshes(), 0u) << "the time-out comes before the refresh";
}

}  // namespace
