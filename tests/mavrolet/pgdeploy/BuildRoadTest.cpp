// One build along its whole road: a generation database filled by the small
// generation of GenerationFixture.h, dumped into its build folder, restored under
// its build id, published with the conf documents of its project, then a conf change
// picked up by the conf worker thread.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>

#include "GenerationFixture.h"
#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/WaitFor.h"
#include "mavrolet/metadata/ConfCompiler.h"
#include "mavrolet/metadata/ConfUpdaterThread.h"
#include "mavrolet/metadata/MetadataTestSupport.h"
#include "mavrolet/pgdeploy/BuildDbFixture.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreClientPrograms.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkSystemUtils.h"

namespace {

using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgParameters;
using zqtest::PgScalar;

std::string QueryOf(const std::string& json) {
  vk::vkVariant::vkVariantMapImpl document;
  vk::json::Json2Variant::Convert(json, document);
  QVariant qt;
  zq::deployment::variantToQVariant(vk::vkVariant(document), qt);
  return zq::deployment::conffilter::buildConfQuery(qt.value<QVariantMap>()).toStdString();
}

TEST(BuildRoad, GenerationDumpRestorePublicationAndConfUpdate) {
  ZQ_NEED_PG();
  ZQ_NEED_COUCH();
  ASSERT_FALSE(zqtest::PgBinDir().empty()) << "ZQ_TEST_PGBIN is not set (scripts/test sets it)";
  vkPgDb::vkPostgreClientPrograms::setFolder(zqtest::PgBinDir());
  zqtest::CapturingLog log;
  zq::deployment::ServersSwissKnife knife;
  ASSERT_TRUE(zqtest::builddb::EnsureDirectoryUsers());

  // The project: a CouchDB database with its design document and one conf.
  metadatatest::ScratchDatabase project("road_project");
  ASSERT_TRUE(project.created());
  ASSERT_TRUE(metadatatest::PutDocument(project.name(), "_design/global",
                                        metadatatest::ReadResource(":/couchdb/design/global.json")));
  const std::string confA = "{\"type\":\"conf\",\"effectivity\":{\"market\":[\"eu\"]}}";
  ASSERT_TRUE(metadatatest::PutDocument(project.name(), "conf-a", confA));

  // The generation, for that project.
  const std::string generation = zqtest::UniqueName("road_gen");
  ASSERT_TRUE(knife.createGenerationDb(PgParameters(generation)));
  ASSERT_TRUE(zqtest::PgExec(generation, zqtest::generation::WholeGenerationSql() +
                                             "UPDATE \"Tessaryn\".\"BuildProperties\" SET property_value = " +
                                             ToQuottedAndEscapedString(project.name()) +
                                             " WHERE property_name = 'projectid'"));

  // Dumped into its folder on the generator, restored under its id on the proxy.
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string buildId = vk::vkSystemUtils::CreateUuid(true);
  const std::string folder = root.path().toStdString() + "/" + buildId;
  ASSERT_TRUE(knife.createPgDump(PgParameters(generation), folder));
  knife.dropPgDb(PgParameters(generation));
  ASSERT_TRUE(knife.restoreBuild(PgParameters("postgres"), folder, 2, true));
  EXPECT_EQ(PgScalar(buildId, "SELECT count(*) FROM \"Metadata\".\"PartInstances\""), "9");

  // Published: the conf stored, the comment set and handed back.
  std::string comment;
  ASSERT_TRUE(knife.publishBuild(PgParameters(buildId), project.name(), 9200, metadatatest::Server(), comment));
  EXPECT_EQ(PgScalar(buildId, "SELECT string_agg(confid, ',') FROM \"Metadata\".\"Confs\""), "conf-a");
  vk::vkVariant::vkVariantMapImpl stored;
  ASSERT_TRUE(metadatatest::GetDocument(project.name(), "conf-a", stored));
  std::string storedText;
  ASSERT_TRUE(vk::json::Json2Variant::Convert(stored, storedText, false));
  EXPECT_EQ(PgScalar(buildId, "SELECT query FROM \"Metadata\".\"Confs\""), QueryOf(storedText));
  vk::vkVariant::vkVariantMapImpl properties;
  ASSERT_TRUE(vk::json::Json2Variant::Convert(comment, properties)) << comment;
  EXPECT_EQ(properties.value<std::string>("projectid", ""), project.name());
  EXPECT_EQ(properties.value<std::string>("buildid", ""), zqtest::generation::kBuildId);
  EXPECT_EQ(PgScalar(buildId, "SELECT shobj_description(oid, 'pg_database') FROM pg_database"
                              " WHERE datname = current_database()"),
            comment);

  // The project changes: conf-a gets a criterion, conf-b comes. The worker follows.
  const std::string changedA = "{\"_rev\":" + metadatatest::Quoted(stored.value<std::string>("_rev", "")) +
                               ",\"type\":\"conf\",\"effectivity\":{\"market\":[\"eu\"],\"variant\":\"sport\"}}";
  ASSERT_TRUE(metadatatest::PutDocument(project.name(), "conf-a", changedA));
  ASSERT_TRUE(metadatatest::PutDocument(project.name(), "conf-b", "{\"type\":\"conf\",\"effectivity\":{}}"));
  {
    zq::deployment::ConfUpdaterThread worker(PgParameters("postgres"), metadatatest::Server());
    worker.requestConfUpdate(buildId);
    EXPECT_TRUE(zqtest::WaitFor([&] {
      return PgScalar(buildId, "SELECT string_agg(confid, ',' ORDER BY confid) FROM \"Metadata\".\"Confs\""
                               " WHERE query LIKE '%effectivity.variant%' OR confid = 'conf-b'") == "conf-a,conf-b";
    }));
  }
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty()) << log.texts(vk::vkLogCritical)[0];
  knife.dropPgBuildDb(PgParameters(buildId));
}

}  // namespace
