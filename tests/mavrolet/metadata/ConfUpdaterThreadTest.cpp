// The conf worker thread on a real build database (restored from the small
// generation of the build database tests) and a project database of the
// CouchDB-compatible server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MetadataTestSupport.h"
#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/WaitFor.h"
#include "mavrolet/metadata/ConfUpdaterThread.h"
#include "mavrolet/pgdeploy/BuildDbFixture.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkSystemUtils.h"

namespace {

using metadatatest::Fault;
using metadatatest::PutDocument;
using metadatatest::Quoted;
using metadatatest::RequestLog;
using zqtest::PgParameters;
using zq::deployment::ConfUpdaterThread;

const char kFailPrefix[] = "Fail to update conf of build '";

std::string Conf(const std::string& criterion) {
  return "{\"type\":\"conf\",\"effectivity\":{\"" + criterion + "\":[\"a\",\"b\"]}}";
}

// A build database whose project is a CouchDB database of the test's own, with the
// design document that holds the conf view.
class ConfUpdaterThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    ZQ_NEED_COUCH();
    mGeneration = zqtest::UniqueName("cut_gen");
    mBuild = vk::vkSystemUtils::CreateUuid(true);
    std::string output;
    ASSERT_TRUE(zqtest::builddb::MakeRestoredBuildDb(mKnife, mGeneration, mBuild, output)) << output;
    mProject = std::make_unique<metadatatest::ScratchDatabase>("cut_project");
    ASSERT_TRUE(mProject->created());
    ASSERT_TRUE(PutDocument(project(), "_design/global", metadatatest::ReadResource(":/couchdb/design/global.json")));
    ASSERT_TRUE(zqtest::PgExec(mBuild, "UPDATE \"Tessaryn\".\"BuildProperties\" SET property_value = " +
                                           vkPgDb::ToQuottedAndEscapedString(project()) +
                                           " WHERE property_name = 'projectid'"));
  }
  void TearDown() override {
    mKnife.dropPgDb(PgParameters(mGeneration));
    mKnife.dropPgBuildDb(PgParameters(mBuild));
  }

  const std::string& project() const { return mProject->name(); }
  std::unique_ptr<ConfUpdaterThread> makeWorker() {
    return std::make_unique<ConfUpdaterThread>(PgParameters("unused"), metadatatest::Server());
  }
  std::vector<std::string> storedConfs() const {
    std::vector<std::string> ids;
    for (const auto& row : zqtest::PgQuery(mBuild, "SELECT confid FROM \"Metadata\".\"Confs\" ORDER BY confid").rows)
      ids.push_back(row[0]);
    return ids;
  }
  bool storedConfsAre(const std::vector<std::string>& ids) const { return storedConfs() == ids; }
  // Requests of the conf view of this build's project that the server has answered.
  size_t viewRequests() const { return RequestLog("/" + project() + "/_design/global/_view/conf").size(); }
  // The worker holds a connection to the build database from its open to the end of
  // the pass; the test's own connections are closed between its calls.
  bool workerOnBuild() const {
    return zqtest::PgScalar("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                            vkPgDb::ToQuottedAndEscapedString(mBuild)) == "1";
  }
  // Holds every read of the conf view for `ms`.
  std::unique_ptr<Fault> slowView(int ms) const {
    return std::make_unique<Fault>("{\"path\":" + Quoted("/" + project() + "/_design/global/_view/conf") +
                                   ",\"delay_ms\":" + std::to_string(ms) + "}");
  }

  zq::deployment::ServersSwissKnife mKnife;
  std::string mGeneration;
  std::string mBuild;
  std::unique_ptr<metadatatest::ScratchDatabase> mProject;
};

TEST_F(ConfUpdaterThreadTest, StoresEveryConfAndDeletesTheStaleOnes) {
  zqtest::CapturingLog log;
  ASSERT_TRUE(PutDocument(project(), "conf-a", Conf("market")));
  ASSERT_TRUE(PutDocument(project(), "conf-b", Conf("variant")));
  // Not compilable (no "effectivity"): its stored row stays.
  ASSERT_TRUE(PutDocument(project(), "conf-bad", "{\"type\":\"conf\"}"));
  ASSERT_TRUE(zqtest::PgExec(mBuild,
                             "INSERT INTO \"Metadata\".\"Confs\" (confid, json, query) VALUES"
                             " ('conf-bad', '{}', 'kept'), ('gone', '{}', 'stale'), ('gone''2', '{}', 'stale')"));
  auto worker = makeWorker();
  worker->requestConfUpdate(mBuild);
  EXPECT_TRUE(zqtest::WaitFor([&] { return storedConfsAre({"conf-a", "conf-b", "conf-bad"}); }))
      << ::testing::PrintToString(storedConfs());
  EXPECT_TRUE(zqtest::WaitFor(
      [&] { return log.has(vk::vkLogCritical, kFailPrefix + mBuild + "', error while processing conf 'conf-bad'"); }));
  EXPECT_EQ(zqtest::PgScalar(mBuild, "SELECT query FROM \"Metadata\".\"Confs\" WHERE confid = 'conf-bad'"), "kept");
  EXPECT_EQ(zqtest::PgScalar(mBuild, "SELECT json FROM \"Metadata\".\"Confs\" WHERE confid = 'conf-a'").substr(0, 22),
            "{\"_id\":\"conf-a\",\"_rev\"");

  // The project loses every conf document: all stored confs go, the bad one too.
  for (const char* id : {"conf-a", "conf-b", "conf-bad"}) {
    vk::vkVariant::vkVariantMapImpl document;
    ASSERT_TRUE(metadatatest::GetDocument(project(), id, document));
    vk::http::HttpConnection connection{std::vector<std::string>()};
    metadatatest::helpers::HttpResult result;
    ASSERT_TRUE(metadatatest::helpers::HttpDelete(
        connection, metadatatest::Server().toDocumentUrl(project(), id, {{"rev", document.value<std::string>("_rev", "")}}),
        result, nullptr));
  }
  worker->requestConfUpdate(mBuild);
  EXPECT_TRUE(zqtest::WaitFor([&] { return storedConfs().empty(); })) << ::testing::PrintToString(storedConfs());
}

TEST_F(ConfUpdaterThreadTest, LogsEachFailureOfAPass) {
  zqtest::CapturingLog log;
  auto worker = makeWorker();
  const std::string missing = zqtest::UniqueName("cut_missing");
  worker->requestConfUpdate(missing);
  EXPECT_TRUE(zqtest::WaitFor([&] { return log.has(vk::vkLogCritical, kFailPrefix + missing + "', fail to open db"); }));

  // The project's CouchDB database is gone: nothing of the build changes.
  ASSERT_TRUE(zqtest::PgExec(mBuild, "INSERT INTO \"Metadata\".\"Confs\" (confid, json, query) VALUES ('c', '{}', 'q')"));
  mProject.reset();
  worker->requestConfUpdate(mBuild);
  EXPECT_TRUE(zqtest::WaitFor(
      [&] { return log.has(vk::vkLogCritical, kFailPrefix + mBuild + "', fail to retrieve conf list"); }));
  EXPECT_EQ(storedConfs(), std::vector<std::string>{"c"});

  // Two project ids (the table's key allows one, a damaged build two), then an
  // empty one.
  for (const char* change : {"ALTER TABLE \"Tessaryn\".\"BuildProperties\" DROP CONSTRAINT \"BuildProperties_pkey\";"
                             "INSERT INTO \"Tessaryn\".\"BuildProperties\" VALUES ('projectid', 'other')",
                             "DELETE FROM \"Tessaryn\".\"BuildProperties\" WHERE property_name = 'projectid';"
                             "INSERT INTO \"Tessaryn\".\"BuildProperties\" VALUES ('projectid', '')"}) {
    log.clear();
    ASSERT_TRUE(zqtest::PgExec(mBuild, change));
    worker->requestConfUpdate(mBuild);
    EXPECT_TRUE(zqtest::WaitFor(
        [&] { return log.has(vk::vkLogCritical, kFailPrefix + mBuild + "', fail to retrieve project id"); }))
        << change;
  }
  EXPECT_EQ(storedConfs(), std::vector<std::string>{"c"});
  // One line per failure, all of them critical.
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.level, vk::vkLogCritical) << entry.text;
}

TEST_F(ConfUpdaterThreadTest, TakesQueuedBuildsInByteOrderAndQueuesTheCurrentOneAgain) {
  zqtest::CapturingLog log;
  ASSERT_TRUE(PutDocument(project(), "conf-a", Conf("market")));
  auto slow = slowView(800);
  ASSERT_TRUE(slow->active());
  auto worker = makeWorker();
  worker->requestConfUpdate(mBuild);
  ASSERT_TRUE(zqtest::WaitFor([&] { return workerOnBuild(); }));
  // While the worker is on the build: two more builds, the later one smaller, and
  // the build itself again (twice: it is queued once).
  // "~" sorts after the "{" of a build id.
  const std::string base = "~" + zqtest::UniqueName("cut_order");
  worker->requestConfUpdate(base + "_b");
  worker->requestConfUpdate(base + "_a");
  worker->requestConfUpdate(mBuild);
  worker->requestConfUpdate(mBuild);
  const std::string tail = "', fail to open db";
  EXPECT_TRUE(zqtest::WaitFor([&] { return log.has(vk::vkLogCritical, kFailPrefix + base + "_b" + tail); }, 20000));
  EXPECT_EQ(storedConfs(), std::vector<std::string>{"conf-a"});
  std::vector<std::string> failed;
  for (const std::string& text : log.texts(vk::vkLogCritical))
    if (text.find(base) != std::string::npos) failed.push_back(text);
  // mBuild ("{...") sorts before "~cut_order...": its second pass came first.
  EXPECT_EQ(failed, (std::vector<std::string>{kFailPrefix + base + "_a" + tail, kFailPrefix + base + "_b" + tail}));
  EXPECT_EQ(viewRequests(), 2u);
}

TEST_F(ConfUpdaterThreadTest, RemoveRequestWaitsForThePassOfThatBuild) {
  auto worker = makeWorker();
  // Neither queued nor current, and the empty name while idle: at once.
  worker->removeRequest(zqtest::UniqueName("cut_unknown"));
  worker->removeRequest("");

  ASSERT_TRUE(PutDocument(project(), "conf-a", Conf("market")));
  auto slow = slowView(600);
  ASSERT_TRUE(slow->active());
  worker->requestConfUpdate(mBuild);
  ASSERT_TRUE(zqtest::WaitFor([&] { return workerOnBuild(); }));
  worker->removeRequest("");  // the worker is busy, but not on a build named ""
  EXPECT_TRUE(storedConfs().empty()) << "the pass is still waiting for the view";
  worker->removeRequest(mBuild);
  EXPECT_EQ(storedConfs(), std::vector<std::string>{"conf-a"}) << "removeRequest returned before the pass ended";

  // A queued build that is withdrawn is not processed.
  zqtest::CapturingLog log;
  worker->requestConfUpdate(mBuild);
  ASSERT_TRUE(zqtest::WaitFor([&] { return workerOnBuild(); }));
  const std::string withdrawn = zqtest::UniqueName("cut_withdrawn");
  worker->requestConfUpdate(withdrawn);
  worker->removeRequest(withdrawn);
  worker->removeRequest(mBuild);
  const std::string marker = zqtest::UniqueName("cut_marker");
  worker->requestConfUpdate(marker);
  ASSERT_TRUE(zqtest::WaitFor([&] { return log.hasPrefix(vk::vkLogCritical, kFailPrefix + marker); }));
  EXPECT_FALSE(log.hasPrefix(vk::vkLogCritical, kFailPrefix + withdrawn));
}

TEST_F(ConfUpdaterThreadTest, DestructionFinishesThePassUnderWayAndDropsTheQueue) {
  zqtest::CapturingLog log;
  // Destroyed while idle.
  makeWorker().reset();

  ASSERT_TRUE(PutDocument(project(), "conf-a", Conf("market")));
  auto slow = slowView(600);
  auto worker = makeWorker();
  worker->requestConfUpdate(mBuild);
  ASSERT_TRUE(zqtest::WaitFor([&] { return workerOnBuild(); }));
  const std::string queued = zqtest::UniqueName("cut_queued");
  worker->requestConfUpdate(queued);
  worker.reset();
  EXPECT_EQ(storedConfs(), std::vector<std::string>{"conf-a"});
  EXPECT_FALSE(log.hasPrefix(vk::vkLogCritical, kFailPrefix + queued));
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
}

}  // namespace
