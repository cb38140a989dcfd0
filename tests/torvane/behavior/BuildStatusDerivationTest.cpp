/*
 * Checks how UpdateBuildStatus turns a map of builds and a map of project states into status rows
 * of the proxy database. The fixture holds both maps beside an open ProxyDb and a temporary builds
 * folder. build() enters one build into the table and the map, run() applies the derivation, and
 * status() and stamp() read the row back, which tells a rewritten row from one left alone. A
 * separate test covers the compressed database comment that is stored with a status.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "torvane/behavior/BuildStatusDerivation.h"
#include "torvane/proxydb/BuildStatusFixture.h"

namespace {

using namespace zq::proxy;
using namespace zq::proxy::behavior;
using proxydbtest::column;

TEST(CompressBuildComment, StoresTheLengthThenAZlibStream) {
  // The fixed text around the padding has 31 characters, 29 before it and 2 after, so 19969 times
  // 'x' brings the JSON to exactly 20000.
  const std::string comment = "{\"buildversion\":\"5.0\",\"pad\":\"" + std::string(20000 - 31, 'x') + "\"}";
  ASSERT_EQ(comment.size(), 20000u);
  std::vector<char> zip;
  ASSERT_TRUE(CompressBuildComment(comment, zip));
  // The length is stored low byte first: 20000 is 0x4E20, so zip[0] is 0x20 (32) and zip[1] is
  // 0x4E (78), and 32 + 78 * 256 = 20000. The casts keep a byte above 127 from counting as
  // negative where char is signed.
  EXPECT_EQ(static_cast<unsigned char>(zip[0]) | static_cast<unsigned char>(zip[1]) << 8, 20000);
  EXPECT_EQ(zip[2], 0);
  EXPECT_EQ(zip[3], 0);
  ProxyDb::BuildStatusContainer row;
  row.buildDbCommentZip = zip;
  xw::xwBuildProperties properties;
  ASSERT_TRUE(row.extractBuildProperties(properties));
  EXPECT_EQ(properties.getBuildVersion(), "5.0");
}

class UpdateBuildStatusTest : public proxydbtest::BuildStatusTest {
 protected:
  void SetUp() override {
    BuildStatusTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this test the set-up
    // would go on without a usable database.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(createProxy(StaticRole));
    mProxy = openProxy();
    ASSERT_TRUE(mProxy);
    ASSERT_TRUE(mRoot.isValid());
    // "p" has both stores in order, "m" is the same but locked for migration, and "r" is listed
    // with default values only. "q", used below, is deliberately absent.
    mProjects["p"].couchDocFound = mProjects["p"].couchVersionOk = true;
    mProjects["p"].esIndexFound = mProjects["p"].esVersionOk = true;
    mProjects["m"] = mProjects["p"];
    mProjects["m"].status = PS_LockMigrating;
    mProjects["r"] = ProjectDbsStatus();
  }
  // A build row in `status` with its folder when asked and properties of that JSON.
  std::string build(BuildStatus status, const std::string& project, bool folder, const std::string& properties,
                    const std::string& id = std::string()) {
    const std::string buildId = id.empty() ? "{" + zqtest::UniqueName("behbuild") + "}" : id;
    EXPECT_TRUE(mProxy->createOrReplaceBuildStatus(buildId, project, "", BuildTypeNone));
    // The log text is a marker: a row that still shows "old log" after run() was not rewritten.
    EXPECT_TRUE(mProxy->updateBuildStatus(buildId, status, "old log", std::string()));
    ProxyDb::BuildStatusContainer row;
    row.buildId = buildId;
    row.projectId = project;
    row.status = status;
    xw::xwBuildProperties props;
    props.initFromJson(properties);
    // The map entry carries no compressed comment, so one found in the table later was stored by
    // the derivation.
    mBuilds[buildId] = std::make_pair(row, props);
    if (folder) {
      EXPECT_TRUE(QDir().mkpath(mRoot.filePath(QString::fromStdString(buildId))));
    }
    return buildId;
  }
  void run(bool recheck) {
    UpdateBuildStatus(*mProxy, mBuilds, mProjects, recheck, mRoot.path().toStdString());
  }
  static std::string status(const std::string& id) { return column(id, "status::text || ' ' || errorlog"); }
  static std::string stamp(const std::string& id) { return column(id, "statustimestamp::text"); }

  std::unique_ptr<ProxyDb> mProxy;
  QTemporaryDir mRoot;
  BuildMap mBuilds;
  ProjectDbsStatusMap mProjects;
};

TEST_F(UpdateBuildStatusTest, DerivesEachSelectedBuild) {
  const std::string current = "{\"buildversion\":\"5.0\"}";
  const std::string published = build(BS_Published, "p", true, current);
  const std::string bad = build(BS_BadProjectCouchDbVersion, "p", true, current);
  const std::string fileMissing = build(BS_FileMissing, "p", true, current);
  // Fails on the project before the missing folder can matter: "q" has no entry in the project
  // map, which gives status 10.
  const std::string noProject = build(BS_Published, "q", false, current);
  const std::string migrating = build(BS_Published, "m", false, current);
  const std::string noFolder = build(BS_Published, "p", false, current);
  const std::string missingStores = build(BS_PostMigrating, "r", true, current);
  const std::string noComment = build(BS_Published, "p", true, "{}");
  const std::string untouchedBad = stamp(bad), untouchedMigrating = stamp(migrating);

  run(false);
  EXPECT_EQ(status(published), "5 ");
  // Without a recheck a build in status 14 keeps it, although its project and folder are in order
  // by now.
  EXPECT_EQ(status(bad), "14 old log");
  EXPECT_EQ(stamp(bad), untouchedBad);
  EXPECT_EQ(status(fileMissing), "21 old log");
  EXPECT_EQ(status(noProject), "10 Cleanup error");
  EXPECT_EQ(status(migrating), "5 old log");
  EXPECT_EQ(stamp(migrating), untouchedMigrating);
  EXPECT_EQ(status(noFolder), "21 ");
  EXPECT_EQ(status(missingStores), "16 ") << "the CouchDB checks come first";
  EXPECT_EQ(status(noComment), "13 Expected build version is 5.0");
  EXPECT_EQ(column(noComment, "length(builddbcommentzip)"), "0");

  // The map still holds the statuses given to build(), so this run starts from the same input.
  // Only the recheck flag differs: it lifts 14 to 5 but leaves 21 alone, even with the folder
  // present.
  run(true);
  EXPECT_EQ(status(bad), "5 ");
  EXPECT_EQ(status(fileMissing), "21 old log");
}

TEST_F(UpdateBuildStatusTest, ReadsTheVersionFromTheDatabaseComment) {
  const std::string withVersion = buildDatabase("behcmt", "{\"buildversion\":\"5.0\",\"projectid\":\"p\"}");
  const std::string withoutVersion = buildDatabase("behcmt", "{\"projectid\":\"p\"}");
  build(BS_Published, "p", true, "{}", withVersion);
  // The map claims 4.0 but the database comment names no version, and the build ends in 13.
  // Neither JSON given to build() has a project id, so the "p" read back below comes from the
  // stored comment.
  build(BS_Published, "p", true, "{\"buildversion\":\"4.0\"}", withoutVersion);
  run(false);
  EXPECT_EQ(status(withVersion), "5 ");
  EXPECT_EQ(status(withoutVersion), "13 Expected build version is 5.0");
  std::vector<ProxyDb::BuildStatusContainer> rows;
  ASSERT_TRUE(mProxy->getBuildStatus(rows, true, "", false, "", ""));
  for (const std::string& id : {withVersion, withoutVersion}) {
    const ProxyDb::BuildStatusContainer* row = find(rows, id);
    ASSERT_TRUE(row) << id;
    xw::xwBuildProperties properties;
    EXPECT_TRUE(row->extractBuildProperties(properties)) << id;
    EXPECT_EQ(properties.getProjectId(), "p");
  }
}

TEST_F(UpdateBuildStatusTest, AnEmptyMapWritesNothing) {
  const std::string id = build(BS_Published, "p", true, "{\"buildversion\":\"5.0\"}");
  const std::string before = stamp(id);
  // The row exists and a recheck is asked for, yet the stamp stays: the map, not the table,
  // selects what is derived.
  UpdateBuildStatus(*mProxy, BuildMap(), mProjects, true, mRoot.path().toStdString());
  EXPECT_EQ(stamp(id), before);
}

}  // namespace
