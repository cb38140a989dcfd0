// The whole road of one build as a proxy sees it: a generation dumped, restored and
// published; its metadata written to CouchDB and indexed by the river; the sync
// check following the river to Synced; the status derivation storing the build as
// published; and the clean-up removing what a build that was never published left.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "BehaviorTestSupport.h"
#include "common/ClockControl.h"
#include "common/WaitFor.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/pgdeploy/BuildDbFixture.h"
#include "mavrolet/pgdeploy/GenerationFixture.h"
#include "torvane/behavior/BuildStatusDerivation.h"
#include "torvane/behavior/CheckForEsSync.h"
#include "torvane/behavior/Cleanup.h"
#include "torvane/proxydb/BuildStatusFixture.h"
#include "vkpg/vkPostgreClientPrograms.h"
#include "vksystem/vkSystemUtils.h"

namespace {

using namespace zq::proxy;
using namespace zq::proxy::behavior;
using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgParameters;

class BuildRoadTest : public proxydbtest::BuildStatusTest {};

TEST_F(BuildRoadTest, FromGenerationToStatusAndCleanUp) {
  ZQ_NEED_COUCH();
  ZQ_NEED_ES();
  ASSERT_FALSE(zqtest::PgBinDir().empty()) << "ZQ_TEST_PGBIN is not set (scripts/test sets it)";
  vkPgDb::vkPostgreClientPrograms::setFolder(zqtest::PgBinDir());
  ASSERT_TRUE(zqtest::builddb::EnsureDirectoryUsers());
  zqtest::SetClockScaleForTests(20);  // the river's start-up wait of the index creation

  // The project: its CouchDB database, its index and the river that feeds it.
  const std::string project = zqtest::UniqueName("behroad");
  zq::deployment::MetadataSwissKnife metadata(nullptr, vkhttptest::Server(), nullptr, vkhttptest::EsServer());
  ASSERT_TRUE(metadata.createProjectDb(project, true));  // with the index mapping the river names
  ASSERT_TRUE(metadata.createESIndex(project, zq::deployment::MetadataSwissKnife::ProjectIndex, false));

  // The generation for that project, dumped into its folder and restored.
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string buildsRoot = root.path().toStdString();
  const std::string generation = zqtest::UniqueName("behroad_gen");
  ASSERT_TRUE(mKnife.createGenerationDb(PgParameters(generation)));
  ASSERT_TRUE(zqtest::PgExec(generation, zqtest::generation::WholeGenerationSql() +
                                             "UPDATE \"Tessaryn\".\"BuildProperties\" SET property_value = " +
                                             ToQuottedAndEscapedString(project) +
                                             " WHERE property_name = 'projectid';"
                                             "INSERT INTO \"Tessaryn\".\"BuildProperties\" VALUES ('buildversion', '5.0')"
                                             " ON CONFLICT (property_name) DO UPDATE SET property_value = '5.0'"));
  const std::string buildId = vk::vkSystemUtils::CreateUuid(true);
  mDatabases.push_back(buildId);
  ASSERT_TRUE(mKnife.createPgDump(PgParameters(generation), buildsRoot + "/" + buildId));
  mKnife.dropPgDb(PgParameters(generation));
  ASSERT_TRUE(mKnife.restoreBuild(PgParameters("postgres"), buildsRoot + "/" + buildId, 2, true));
  std::string comment;
  ASSERT_TRUE(mKnife.publishBuild(PgParameters(buildId), project, 9200, vkhttptest::Server(), comment));

  // The build's metadata documents, written to CouchDB with the rows' timestamps.
  const zqtest::SqlRows rows = zqtest::PgQuery(
      buildId,
      "SELECT docid, ts, 'partmetadata' FROM \"Metadata\".\"Parts\" WHERE ts IS NOT NULL UNION "
      "SELECT linkname, ts, 'linkmetadata' FROM \"Metadata\".\"Links\" WHERE ts IS NOT NULL UNION "
      "SELECT attacheddocname, ts, 'attacheddocument' FROM \"Metadata\".\"AttachedDocuments\" WHERE ts IS NOT NULL "
      "UNION SELECT docid, ts, 'projectdocument' FROM \"Metadata\".\"ProjectDocuments\" WHERE ts IS NOT NULL");
  ASSERT_TRUE(rows.ok) << rows.error;
  ASSERT_FALSE(rows.rows.empty());
  for (const auto& row : rows.rows) {
    behaviortest::PutCouchDocument(project, row[0], "{\"type\":\"" + row[2] + "\",\"ts\":" + row[1] + "}");
  }

  // The river carries them into the index; the check follows it to the end.
  vk::http::HttpConnection es{std::vector<std::string>()};
  CheckForEsSync check;
  CheckForEsSync::SyncResult result = CheckForEsSync::Waiting;
  EXPECT_TRUE(zqtest::WaitFor([&] {
    result = check.checkForSync(project, buildId, PgParameters("postgres"), es, vkhttptest::EsServer(), 600000);
    return result != CheckForEsSync::Waiting;
  }, 30000, 50));
  EXPECT_EQ(result, CheckForEsSync::Synced) << check.getLastWaitReasonOrError();

  // The proxy's records: the published build, and a build database that no row
  // lists (a restore that was never published) with its folder.
  ASSERT_TRUE(createProxy(StaticRole));
  std::unique_ptr<ProxyDb> proxy = openProxy();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(buildId, project, "", BuildTypeNone));
  ASSERT_TRUE(proxy->updateBuildStatus(buildId, BS_Published, "", std::string()));
  const std::string leftOver = buildDatabase("behroadleft", comment.c_str());
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(buildsRoot + "/" + leftOver)));

  BuildMap builds;
  ProjectDbsStatusMap projects;
  ASSERT_TRUE(RetrieveCleanupInformationFromBuildList(*proxy, projects, builds, true));
  EXPECT_FALSE(zqtest::PgDatabaseExists(leftOver));
  ASSERT_EQ(projects.count(project), 1u);
  vk::http::HttpConnection couch{std::vector<std::string>()};
  RetrieveProjectsVersions(couch, es, vkhttptest::Server(), vkhttptest::EsServer(), projects);
  EXPECT_TRUE(projects[project].couchVersionOk && projects[project].esVersionOk);
  UpdateBuildStatus(*proxy, builds, projects, false, buildsRoot);
  EXPECT_EQ(proxydbtest::column(buildId, "status::text || ' ' || statusinfo"), "5 Published");
  EXPECT_NE(proxydbtest::column(buildId, "length(builddbcommentzip)"), "0")
      << "the version came from the database comment, stored with the status";

  CleanUnusedBuildFolder(buildsRoot, builds);
  EXPECT_TRUE(QDir(QString::fromStdString(buildsRoot + "/" + buildId)).exists());
  EXPECT_FALSE(QDir(QString::fromStdString(buildsRoot + "/" + leftOver)).exists());

  proxy.reset();
  metadata.deleteESIndex(project);
  metadata.deleteCouchDb(project);
}

}  // namespace
