/*
 * Exercises the removal of what builds leave behind: databases that no row lists, projects that no
 * build uses, source model pools, build folders, and at uninstall the whole of the proxy's data.
 * RetrieveCleanupInformationFromBuildList fills a map of builds and one of projects, and the other
 * clean-ups take these maps as the list of what must stay. The tests therefore fill the maps
 * through it or by hand, run a clean-up and check both what went and what stayed. The list of
 * CouchDB databases is replaced by a fault, so that a clean-up sees only names the test chose.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "BehaviorTestSupport.h"
#include "common/CapturingLog.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "tessaryn/xwGeometryPoolManager.h"
#include "torvane/behavior/BuildStatusDerivation.h"
#include "torvane/behavior/Cleanup.h"
#include "torvane/proxydb/BuildStatusFixture.h"

namespace {

using namespace zq::proxy;
using namespace zq::proxy::behavior;
using proxydbtest::column;
namespace helpers = vk::http::HttpHelpers;

// QFileInfo::exists follows a link and is false when the target is gone; the second test lets a
// dangling link still count as present.
bool exists(const QString& path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }

// Opening for writing creates the empty file. ASSERT needs a function returning void and leaves
// only this one, so the caller goes on after a failure.
void touch(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// The CouchDB-compatible server reached under a name of the test's own below
// "localhost" (which resolves to the loopback address): faults limited to that host
// name change nothing for the tests that use its address, nor for another test of
// this program that runs at the same time.
vk::couch::CouchConnectionParameters LocalhostServer(const std::string& name) {
  std::string text = zqtest::CouchUrl();
  text.replace(text.find("127.0.0.1"), 9, name + ".localhost");
  return vk::couch::CouchConnectionParameters(text);
}

// The clean-up's list of CouchDB databases, as the server reached as `server`
// answers it for as long as the fault lives.
std::unique_ptr<vkhttptest::Fault> AllDbsFault(const vk::couch::CouchConnectionParameters& server,
                                               const std::vector<std::string>& names) {
  // The comma goes before each name but the first. An empty name still adds its quotes, so the
  // list stays valid JSON.
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ",") + vkhttptest::Quoted(name);
  // The caller must keep the returned pointer in a variable: once the fault is gone the server
  // answers with its real list, and databases of other tests would be up for removal.
  return std::make_unique<vkhttptest::Fault>(
      "{\"method\":\"GET\",\"path\":\"/_all_dbs\",\"host\":" +
      vkhttptest::Quoted(server.getHost() + ":" + std::to_string(server.getPort())) +
      ",\"status\":200,\"body\":[" + list + "]}");
}

class CleanupTest : public proxydbtest::BuildStatusTest {
 protected:
  void SetUp() override {
    BuildStatusTest::SetUp();
    // The steps below need the database of the base class, and its failed ASSERT does not end this
    // function.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(createProxy(StaticRole));
    mProxy = openProxy();
    ASSERT_TRUE(mProxy);
    ASSERT_TRUE(mRoot.isValid());
  }
  // Writes to the table only, not to a map. It returns the id so that a database can be made,
  // listed and named in one expression.
  std::string row(BuildStatus status, const std::string& project, const std::string& id) {
    EXPECT_TRUE(mProxy->createOrReplaceBuildStatus(id, project, "", BuildTypeNone));
    EXPECT_TRUE(mProxy->updateBuildStatus(id, status, "", std::string()));
    return id;
  }
  // A build of the map with properties of that JSON.
  void mapped(BuildMap& builds, const std::string& id, BuildStatus status, const std::string& properties) {
    ProxyDb::BuildStatusContainer container;
    container.buildId = id;
    container.status = status;
    xw::xwBuildProperties props;
    ASSERT_TRUE(props.initFromJson(properties));
    builds[id] = std::make_pair(container, props);
  }
  QString path(const QString& relative) const { return mRoot.filePath(relative); }

  std::unique_ptr<ProxyDb> mProxy;
  QTemporaryDir mRoot;
};

TEST_F(CleanupTest, RetrievesTheMapsAndDropsUnlistedDatabases) {
  std::vector<char> zip;
  ASSERT_TRUE(CompressBuildComment("{\"buildversion\":\"5.0\"}", zip));
  // The database comment is "{}", so the version 5.0 expected below can only come from the
  // compressed comment stored with the row.
  const std::string published = row(BS_Published, "p", buildDatabase("behcl", "{}"));
  ASSERT_TRUE(mProxy->updateBuildStatus(published, BS_Published, "", zip, ""));
  // The id is listed but no database of that name is created.
  const std::string missing = row(BS_Published, "gone", "{" + zqtest::UniqueName("behmiss") + "}");
  const std::string unlisted = buildDatabase("behunl", "{}");

  ProjectDbsStatusMap projects;
  projects["p"].couchDocFound = true;
  BuildMap builds;
  // With false as last argument a database without a row is neither dropped nor entered into the
  // map.
  ASSERT_TRUE(RetrieveCleanupInformationFromBuildList(*mProxy, projects, builds, false));
  EXPECT_TRUE(zqtest::PgDatabaseExists(unlisted));
  EXPECT_EQ(builds.count(unlisted), 0u);
  ASSERT_EQ(builds.count(published), 1u);
  EXPECT_EQ(builds[published].second.getBuildVersion(), "5.0");
  EXPECT_TRUE(projects["p"].couchDocFound) << "an entry already there keeps its values";
  // A published build whose database is missing keeps its folder (its dump) and
  // its project, which its restore needs.
  EXPECT_EQ(builds.count(missing), 1u);
  EXPECT_EQ(projects.count("gone"), 1u);

  zqtest::CapturingLog log;
  ASSERT_TRUE(RetrieveCleanupInformationFromBuildList(*mProxy, projects, builds, true));
  EXPECT_FALSE(zqtest::PgDatabaseExists(unlisted));
  EXPECT_TRUE(log.has(vk::vkLogInformation, "Cleanup => remove database " + unlisted));
}

TEST_F(CleanupTest, RemovesProjectsNoBuildUses) {
  ZQ_NEED_COUCH();
  ZQ_NEED_ES();
  zq::deployment::MetadataSwissKnife knife(nullptr, vkhttptest::Server(), nullptr, vkhttptest::EsServer());
  const std::string kept = zqtest::UniqueName("behkeep");
  // The slash has to be escaped in the URL: otherwise a DELETE would address the document "sub"
  // inside the database that must be kept.
  const std::string sub = kept + "/sub";  // must never reach the database "kept"
  const std::string unused = zqtest::UniqueName("behunused");
  vkhttptest::ScratchDatabase asset("behasset");  // no project status document
  for (const std::string& name : {kept, sub, unused}) ASSERT_TRUE(knife.createProjectDb(name, false)) << name;
  ASSERT_TRUE(vkhttptest::EsRequest("PUT", {unused}, "{}"));
  // A project can have a PostgreSQL database of its own name, which has to go along with the
  // CouchDB database and the index.
  ASSERT_TRUE(mKnife.createPgDb(zqtest::PgParameters(unused)));
  mDatabases.push_back(unused);

  const vk::couch::CouchConnectionParameters server = LocalhostServer("unused");
  // "_replicator" and the empty name are there to be passed over; the count of log entries at the
  // end shows that nothing was deleted for them.
  const auto list = AllDbsFault(server, {"_replicator", "", asset.name(), kept, sub, unused});
  ASSERT_TRUE(list->active());
  // Makes the removal of the river fail, so that the Elasticsearch part of this project ends in a
  // warning while the other stores must still be cleaned.
  vkhttptest::EsFault river("{\"method\":\"DELETE\",\"path\":\"/_river/" + unused + "\",\"status\":500}");
  ProjectDbsStatusMap projects;
  // Inserts an entry with default values: being a key of the map is enough to keep a project,
  // whatever its state.
  projects[kept];
  zqtest::CapturingLog log;
  CleanupUnusedMetadataDb(server, vkhttptest::EsServer(), zqtest::PgParameters("postgres"), projects);

  EXPECT_TRUE(log.has(vk::vkLogInformation, "Cleanup => delete project " + unused));
  EXPECT_TRUE(log.has(vk::vkLogWarning, "Cleanup => fail to delete elastic search index of project " + unused));
  EXPECT_TRUE(log.has(vk::vkLogInformation, "Cleanup => delete project " + sub));
  EXPECT_FALSE(zqtest::PgDatabaseExists(unused)) << "the other removals follow a failed one";
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  auto couchDbExists = [&](const std::string& name) {
    // Asks through the server's plain address, although the clean-up deleted through the localhost
    // name; both reach the same server.
    return helpers::HttpHead(connection, vkhttptest::Server().toDatabaseUrl(name), result, nullptr);
  };
  EXPECT_FALSE(couchDbExists(unused));
  EXPECT_FALSE(couchDbExists(sub));
  EXPECT_TRUE(couchDbExists(kept));
  EXPECT_TRUE(couchDbExists(asset.name()));
  // Exactly two deletions, "unused" and "sub". The asset database is in the list and used by no
  // build, but it lacks the project status document and is left out.
  EXPECT_EQ(log.texts(vk::vkLogInformation).size(), 2u);
  knife.deleteCouchDb(kept);
  knife.deleteESIndex(unused);
}

// The clean-up of the maps RetrieveCleanupInformationFromBuildList filled keeps the
// project of a build being restored (status 12); a build without a project id
// keeps every project.
TEST_F(CleanupTest, KeepsEveryProjectARestorableBuildMayBelongTo) {
  ZQ_NEED_COUCH();
  ZQ_NEED_ES();
  zq::deployment::MetadataSwissKnife knife(nullptr, vkhttptest::Server(), nullptr, vkhttptest::EsServer());
  const std::string restoring = zqtest::UniqueName("behrestoring");
  const std::string unused = zqtest::UniqueName("behunused");
  // Creates the project in all three stores, so that projectStands can tell a full removal from a
  // partial one.
  auto makeProject = [&](const std::string& name) {
    ASSERT_TRUE(knife.createProjectDb(name, false)) << name;
    ASSERT_TRUE(vkhttptest::EsRequest("PUT", {name}, "{}")) << name;
    ASSERT_TRUE(mKnife.createPgDb(zqtest::PgParameters(name))) << name;
  };
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  auto projectStands = [&](const std::string& name) {
    const bool couch = helpers::HttpHead(connection, vkhttptest::Server().toDatabaseUrl(name), result, nullptr);
    const bool index = vkhttptest::EsRequest("HEAD", {name});
    const bool pg = zqtest::PgDatabaseExists(name);
    // The stores must agree: a project gone from one and left in another fails here, whichever
    // result the caller expects.
    EXPECT_TRUE(couch == index && index == pg) << name << ": couch " << couch << ", index " << index << ", pg " << pg;
    return couch && index && pg;
  };
  const vk::couch::CouchConnectionParameters server = LocalhostServer("restorable");
  auto cleanup = [&] {
    // Both maps start empty in each run; entries left from an earlier run would go on protecting
    // their projects.
    ProjectDbsStatusMap projects;
    BuildMap builds;
    ASSERT_TRUE(RetrieveCleanupInformationFromBuildList(*mProxy, projects, builds, false));
    CleanupUnusedMetadataDb(server, vkhttptest::EsServer(), zqtest::PgParameters("postgres"), projects);
  };
  for (const std::string& name : {restoring, unused}) {
    makeProject(name);
    mDatabases.push_back(name);
  }
  const auto list = AllDbsFault(server, {restoring, unused});
  ASSERT_TRUE(list->active());
  // Published, its database not there (yet): status 12.
  row(BS_Published, restoring, "{" + zqtest::UniqueName("behrestore") + "}");

  cleanup();
  EXPECT_TRUE(projectStands(restoring));
  EXPECT_FALSE(projectStands(unused)) << "a project no build uses still goes";

  // The first clean-up removed this project, so it has to be made again to show that the second
  // one spares it.
  makeProject(unused);
  // No build names "unused" now either, but a build without a project id might belong to it, so no
  // project may be deleted.
  row(BS_Published, "", "{" + zqtest::UniqueName("behnoproject") + "}");
  zqtest::CapturingLog log;
  cleanup();
  EXPECT_TRUE(projectStands(restoring));
  EXPECT_TRUE(projectStands(unused));
  // One warning stands for the whole run, and no deletion is logged.
  EXPECT_EQ(log.texts(vk::vkLogWarning),
            (std::vector<std::string>{"Cleanup => no project deleted, a listed build has no project id"}));
  EXPECT_TRUE(log.texts(vk::vkLogInformation).empty());
  for (const std::string& name : {restoring, unused}) {
    knife.deleteCouchDb(name);
    knife.deleteESIndex(name);
  }
}

TEST_F(CleanupTest, SourceModelPools) {
  // Lies beside the pools folder, not in it, and is reachable from there only through the link
  // made below.
  const QString outside = path("outside");
  ASSERT_TRUE(QDir().mkpath(outside + "/precious"));
  const QString pools = path("pools");
  // A pool is named by project id and mirror version, "p-1" for "p" and "1", and holds one folder
  // per build id. "stray" matches no build.
  for (const char* folder : {"stray/x", "p-1/{b1}", "p-1/stale", "p-old/stale", "p-cache/stale"}) {
    ASSERT_TRUE(QDir().mkpath(pools + "/" + folder));
  }
  // This marker file makes "p-cache" a cache, which the first clean-up skips and the second one
  // does not.
  touch(pools + "/p-cache/" + xw::xwGeometryPoolManager::kCacheMarker);
  ASSERT_EQ(::symlink(outside.toUtf8().constData(), (pools + "/link").toUtf8().constData()), 0);
  BuildMap builds;
  // Both texts lack the braces and stop before the mirror version, which each call below adds.
  const std::string current = "\"buildversion\":\"5.0\",\"projectid\":\"p\",\"sourcemodelmirrorversion\":";
  const std::string older = "\"buildversion\":\"4.0\",\"projectid\":\"p\",\"sourcemodelmirrorversion\":";
  // The ids are listed in the table as well as in the map, because the clean-up writes its
  // verdicts to the rows that are read back below.
  const std::string b1 = row(BS_Published, "p", "{b1}"), b2 = row(BS_Published, "p", "{b2}");
  const std::string b3 = row(BS_Published, "p", "{b3}"), b4 = row(BS_Published, "p", "{b4}");
  const std::string b5 = row(BS_Published, "p", "{b5}"), b6 = row(BS_Published, "p", "{b6}");
  mapped(builds, b1, BS_Published, "{" + current + "\"1\"}");
  mapped(builds, b2, BS_Published, "{" + current + "\"1\"}");
  mapped(builds, b3, BS_Published, "{" + older + "\"old\"}");
  mapped(builds, b4, BS_Published, "{" + current + "\"cache\"}");
  mapped(builds, b5, BS_Published, "{" + current + "\"none\"}");
  mapped(builds, b6, BS_Published, "{" + older + "\"none\"}");

  zqtest::CapturingLog log;
  // Traced for the first run: b1 has its folder in p-1 and stays 5; b2 shares the pool without a
  // folder and gets 21; b5 has no pool p-none and gets 21; b6 lacks the same pool but is of
  // version 4.0 and stays 5.
  CleanUnusedSourceModels(*mProxy, pools.toStdString(), builds, zqtest::PgParameters("postgres"), false);
  EXPECT_FALSE(exists(pools + "/stray"));
  EXPECT_TRUE(log.has(vk::vkLogInformation, "Cleanup => remove source model pool " + (pools + "/stray").toStdString()));
  EXPECT_FALSE(exists(pools + "/link"));
  EXPECT_TRUE(exists(outside + "/precious")) << "a link is removed, never followed";
  EXPECT_TRUE(exists(pools + "/p-1/{b1}"));
  EXPECT_FALSE(exists(pools + "/p-1/stale"));
  EXPECT_TRUE(exists(pools + "/p-old/stale")) << "a pool of an older build is left alone";
  EXPECT_TRUE(exists(pools + "/p-cache/stale")) << "a valid cache is not cleaned";
  EXPECT_EQ(column(b1, "status::text || ' ' || errorlog"), "5 ");
  EXPECT_EQ(column(b2, "status::text || ' ' || errorlog"), "21 source model are missing from pool");
  // p-cache has no folder {b4} either, yet the build stays 5 as long as the cache is not looked
  // into.
  EXPECT_EQ(column(b4, "status::text"), "5");
  EXPECT_EQ(column(b5, "status::text || ' ' || errorlog"), "21 source model pool is missing");
  EXPECT_EQ(column(b6, "status::text"), "5");

  // With true the cache is treated like the other pools: its stale folder goes, and b4 is found to
  // have no source models.
  CleanUnusedSourceModels(*mProxy, pools.toStdString(), builds, zqtest::PgParameters("postgres"), true);
  EXPECT_FALSE(exists(pools + "/p-cache/stale"));
  EXPECT_EQ(column(b4, "status::text || ' ' || errorlog"), "21 source model are missing from pool");
}

TEST_F(CleanupTest, BuildFolders) {
  const QString builds = path("builds");
  // A folder is matched by its name up to the last dot: "{b}.old" gives "{b}", which is in the
  // map, while "{b}.a.b" gives "{b}.a" and "other.tmp" gives "other", which are not.
  for (const char* folder : {"{b}", "{b}.old", "{b}.a.b", "Cache", "other.tmp", ".hidden", "outside/keep"}) {
    ASSERT_TRUE(QDir().mkpath(builds + "/" + folder));
  }
  touch(builds + "/file");
  // The link's name is not in the map, yet it must stay, and so must the content of the folder it
  // points to.
  ASSERT_EQ(::symlink((builds + "/outside").toUtf8().constData(), (builds + "/lnk").toUtf8().constData()), 0);
  BuildMap map;
  mapped(map, "{b}", BS_Published, "{}");
  // Keeps the link's target by its own entry, so the loss of "outside/keep" could only come from
  // following the link.
  mapped(map, "outside", BS_Published, "{}");
  zqtest::CapturingLog log;
  CleanUnusedBuildFolder(builds.toStdString(), map);
  // "Cache", ".hidden" and the plain file are in no map either; they stay because the clean-up
  // does not take them for build folders.
  for (const char* kept : {"{b}", "{b}.old", "Cache", ".hidden", "file", "lnk", "outside/keep"}) {
    EXPECT_TRUE(exists(builds + "/" + kept)) << kept;
  }
  EXPECT_FALSE(exists(builds + "/other.tmp"));
  EXPECT_FALSE(exists(builds + "/{b}.a.b")) << "the complete base name ends at the last dot";
  EXPECT_TRUE(log.has(vk::vkLogInformation,
                      "Cleanup => remove build folder " + QDir(builds + "/other.tmp").absolutePath().toStdString()));
}

TEST_F(CleanupTest, UninstallRemovesEverything) {
  ZQ_NEED_COUCH();
  ZQ_NEED_ES();
  zq::deployment::MetadataSwissKnife knife(nullptr, vkhttptest::Server(), nullptr, vkhttptest::EsServer());
  const std::string project = zqtest::UniqueName("behuni");
  ASSERT_TRUE(knife.createProjectDb(project, false));
  ASSERT_TRUE(vkhttptest::EsRequest("PUT", {project}, "{}"));
  // The project now exists in CouchDB, Elasticsearch and PostgreSQL, and each of the three is
  // checked after the uninstall.
  ASSERT_TRUE(mKnife.createPgDb(zqtest::PgParameters(project)));
  mDatabases.push_back(project);
  const std::string first = row(BS_Published, project, buildDatabase("behuni", "{}"));
  const std::string second = row(BS_Published, project, buildDatabase("behuni", "{}"));
  const std::string unlisted = buildDatabase("behuni", "{}");  // listed with no project
  const QString working = path("work");
  ASSERT_TRUE(QDir().mkpath(working + "/builds/x"));
  // Closes the test's own connection first: PostgreSQL refuses to drop a database that another
  // session is connected to.
  mProxy.reset();

  zqtest::CapturingLog log;
  EXPECT_TRUE(UninstallProxyServiceData(zqtest::PgParameters("postgres"), vkhttptest::Server(), vkhttptest::EsServer(),
                                        working.toStdString()));
  // The index [0] is evaluated only when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(log.texts(vk::vkLogWarning).empty()) << log.texts(vk::vkLogWarning)[0];
  for (const std::string& name : {first, second, unlisted, project, std::string("MorvantaProxy")}) {
    EXPECT_FALSE(zqtest::PgDatabaseExists(name)) << name;
  }
  EXPECT_FALSE(vkhttptest::EsRequest("HEAD", {project}));
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  EXPECT_FALSE(helpers::HttpHead(connection, vkhttptest::Server().toDatabaseUrl(project), result, nullptr));
  // Looks at the content alone: this holds whether the working folder was emptied or removed as a
  // whole.
  EXPECT_TRUE(QDir(working).isEmpty());
}

TEST_F(CleanupTest, UninstallWithoutItsRecordsRemovesNothing) {
  // Without this table the uninstall cannot know which databases are the proxy's, so it must give
  // up instead of removing a part.
  ASSERT_TRUE(exec("DROP TABLE \"ProxyAdministration\".\"Builds\" CASCADE"));
  mProxy.reset();
  const QString working = path("work");
  ASSERT_TRUE(QDir().mkpath(working + "/keep"));
  zqtest::CapturingLog log;
  EXPECT_FALSE(UninstallProxyServiceData(zqtest::PgParameters("postgres"), vkhttptest::Server(), vkhttptest::EsServer(),
                                         working.toStdString()));
  EXPECT_TRUE(log.has(vk::vkLogWarning, "UninstallProxyServiceData fail to get list of builds"));
  // The proxy's database and the working folder stand for the rest: both would be gone after a
  // full uninstall.
  EXPECT_TRUE(zqtest::PgDatabaseExists("MorvantaProxy"));
  EXPECT_TRUE(exists(working + "/keep"));
}

// An empty name, say from a record without a project, would leave a delete request without the
// part that limits it to one database or index, so it has to be refused up front.
TEST(EmptyNames, AreNeverRemoved) {
  ZQ_NEED_PG();
  zq::deployment::MetadataSwissKnife knife(nullptr, vkhttptest::Server(), nullptr, vkhttptest::EsServer());
  EXPECT_FALSE(knife.deleteCouchDb(""));
  EXPECT_FALSE(knife.deleteESIndex(""));
  zq::deployment::ServersSwissKnife servers;
  zqtest::CapturingLog log;
  EXPECT_FALSE(servers.dropPgDb(zqtest::PgParameters("")));
  EXPECT_TRUE(log.entries().empty()) << "refused before any connection";
}

}  // namespace
