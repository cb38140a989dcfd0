#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ProxyDbFixture.h"
#include "common/CapturingLog.h"
#include "vkpg/vkPostgreQuoting.h"

namespace proxydbtest {
namespace {

using namespace zq::proxy;
using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;
using Container = ProxyDb::BuildStatusContainer;

// Counts the hook calls, which go through the virtual table.
using proxydbtest::CountingProxyDb;

std::string Q(const std::string& text) { return ToQuottedAndEscapedString(text); }

// A value of the build's row.
std::string column(const std::string& id, const std::string& expression) {
  return zqtest::PgScalar(kProxyDb, "SELECT " + expression +
                                        " FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" + Q(id));
}

class BuildStatusTest : public ProxyDbTest {
 protected:
  void TearDown() override {
    for (const std::string& name : mDatabases) mKnife.dropPgDb(zqtest::PgParameters(name));
    ProxyDbTest::TearDown();
  }
  std::unique_ptr<CountingProxyDb> openCounting() {
    auto proxy = std::make_unique<CountingProxyDb>(mParameters, ProxyDb::AllProxies());
    if (!proxy->openProxyConnection()) return nullptr;
    return proxy;
  }
  // A build database of the cluster: "{...}", with a comment when one is given.
  std::string buildDatabase(const std::string& prefix, const char* comment) {
    const std::string name = "{" + zqtest::UniqueName(prefix) + "}";
    mDatabases.push_back(name);
    EXPECT_TRUE(mKnife.createPgDb(zqtest::PgParameters(name)));
    if (comment) {
      EXPECT_TRUE(zqtest::PgExec("postgres", "COMMENT ON DATABASE " + QuotedIdentifier(name) + " IS " + Q(comment)));
    }
    return name;
  }
  static const Container* find(const std::vector<Container>& builds, const std::string& id) {
    for (const Container& build : builds)
      if (build.buildId == id) return &build;
    return nullptr;
  }
  static size_t countOf(const std::vector<Container>& builds, const std::string& id) {
    return size_t(std::count_if(builds.begin(), builds.end(), [&](const Container& b) { return b.buildId == id; }));
  }

  std::vector<std::string> mDatabases;
};

TEST_F(BuildStatusTest, WithoutAConnectionEverythingFailsAtOnce) {
  zqtest::CapturingLog log;
  CountingProxyDb proxy(mParameters, ProxyDb::AllProxies());
  std::vector<Container> builds(2);
  std::string comment = "stale";
  BuildType type = 3;
  int major = 7;
  int minor = 8;
  std::string version = "stale";
  const std::vector<char> zip = {1};
  EXPECT_FALSE(proxy.createOrReplaceBuildStatus("{a}", "p", "", BuildTypeNone));
  EXPECT_FALSE(proxy.dropBuildStatus("{a}", true));
  EXPECT_FALSE(proxy.dropBuildStatus(BS_Published, true));
  EXPECT_FALSE(proxy.replaceBuildStatus(BS_Restoring, BS_Published, false));
  EXPECT_FALSE(proxy.hasBuildStatus("{a}", type));
  EXPECT_FALSE(proxy.updateBuildSourceDescriptor("{a}", "d"));
  EXPECT_FALSE(proxy.updateBuildStatus("{a}", BS_Published, "", &zip, ""));
  EXPECT_FALSE(proxy.updateBuildStatus("{a}", BS_Published, "", zip, ""));
  EXPECT_FALSE(proxy.updateBuildStatus("{a}", BS_Published, "", ""));
  EXPECT_FALSE(proxy.updateBuildsStatusOfProject("p", BS_Published, 0, ""));
  EXPECT_FALSE(proxy.setBuildType("{a}", 1));
  EXPECT_FALSE(proxy.getBuildStatus(builds, true, "", false, "", ""));
  EXPECT_FALSE(proxy.getPgDbVersion(major, minor));
  EXPECT_FALSE(proxy.getPgDbVersion(version));
  EXPECT_FALSE(proxy.getDbComment("postgres", comment));
  EXPECT_TRUE(proxy.getSettings().empty());
  // Cleared before the connection test, or left alone.
  EXPECT_TRUE(builds.empty());
  EXPECT_TRUE(comment.empty());
  EXPECT_TRUE(version.empty());
  EXPECT_EQ(type, 3);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 8);
  EXPECT_EQ(proxy.modifications, 0);
  EXPECT_TRUE(log.entries().empty());
}

// The role decides the form of "Builds", the check on the source descriptor, what
// hasBuildStatus reports and whether setBuildType runs.
TEST_P(ProxyDbRoleTest, BuildRowLifecycle) {
  const ProxyRole role = GetParam();
  const bool serivanth = role == SerivanthRole;
  ASSERT_TRUE(createProxy(role));
  CountingProxyDb proxy(mParameters, ProxyDb::AllProxies());
  ASSERT_TRUE(proxy.openProxyConnection());
  ASSERT_EQ(proxy.getProxyRole(), role);
  zqtest::CapturingLog log;

  const std::string id = "{it's \\ one}";
  const std::string valid = role == DynamicRole ? "source" : "";
  const std::string refused = role == DynamicRole ? "" : "source";
  ASSERT_TRUE(proxy.createOrReplaceBuildStatus(id, "project", valid, BuildTypePublic));
  EXPECT_EQ(proxy.modifications, 1);
  EXPECT_EQ(sql("SELECT dbnameorbuildid || '|' || projectid || '|' || sourcedescriptor || '|' || status FROM "
                "\"ProxyAdministration\".\"Builds\""),
            id + "|project|" + valid + "|0");
  if (serivanth) {
    EXPECT_EQ(column(id, "qeltype"), "2");
  }

  BuildType type = 3;
  EXPECT_TRUE(proxy.hasBuildStatus(id, type));
  EXPECT_EQ(type, serivanth ? BuildTypePublic : BuildTypeNone);
  type = 3;
  EXPECT_FALSE(proxy.hasBuildStatus("{absent}", type));
  EXPECT_EQ(type, serivanth ? 3 : BuildTypeNone);

  // Refused by the check: the whole text fails, so the former row stays.
  EXPECT_FALSE(proxy.createOrReplaceBuildStatus(id, "other", refused, BuildTypeNone));
  EXPECT_EQ(proxy.modifications, 1);
  EXPECT_EQ(column(id, "projectid"), "project");

  // setBuildType runs on a Serivanth proxy only, also for an unknown id; no hook.
  EXPECT_EQ(proxy.setBuildType(id, BuildTypeCredentials), serivanth);
  EXPECT_EQ(proxy.setBuildType("{unknown}", BuildTypeCredentials), serivanth);
  if (serivanth) {
    EXPECT_EQ(column(id, "qeltype"), "1");
  }
  EXPECT_EQ(proxy.modifications, 1);

  // No hook for the descriptor either.
  EXPECT_EQ(proxy.updateBuildSourceDescriptor(id, role == DynamicRole ? "moved" : ""), true);
  EXPECT_EQ(proxy.modifications, 1);
  if (role == DynamicRole) {
    EXPECT_EQ(column(id, "sourcedescriptor"), "moved");
  }

  std::vector<Container> builds;
  ASSERT_TRUE(proxy.getBuildStatus(builds, false, "", false, id, ""));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].buildId, id);
  EXPECT_EQ(builds[0].buildType, serivanth ? BuildTypeCredentials : BuildTypeNone);

  // Replacing starts the row afresh (on a Serivanth proxy its credentials go with it).
  ASSERT_TRUE(proxy.updateBuildStatus(id, BS_Published, "log", ""));
  if (serivanth) {
    ASSERT_TRUE(exec("SELECT \"ProxyAdministration\".add_credentials(" + Q(id) + ", 'ann', 1, '\\x01', '\\x02')"));
  }
  ASSERT_TRUE(proxy.createOrReplaceBuildStatus(id, "project2", valid, BuildTypePublicAndCredentials));
  EXPECT_EQ(column(id, "status || '|' || errorlog || '|' || projectid"), "0||project2");
  if (serivanth) {
    EXPECT_EQ(column(id, "qeltype"), "3");
    EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"BuildCredentials\""), "0");
  }

  const int before = proxy.modifications;
  EXPECT_TRUE(proxy.dropBuildStatus(id, false));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"Builds\""), "0");
  EXPECT_TRUE(proxy.dropBuildStatus(id, false));  // nothing left to drop: still success
  EXPECT_EQ(proxy.modifications, before + 2);
  EXPECT_TRUE(log.entries().empty());
}
PROXYDB_FOR_EVERY_ROLE(ProxyDbRoleTest);

TEST_F(BuildStatusTest, TheHookFollowsSuccessfulChangesOnly) {
  ASSERT_TRUE(createProxy(SerivanthRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus("{b}", "p", "", BuildTypeNone));
  const std::vector<char> zip = {1, 2};
  std::vector<Container> builds;
  std::string text;
  BuildType type = 0;
  int major = 0, minor = 0;
  struct Case {
    const char* name;
    std::function<bool(CountingProxyDb&)> run;
    bool result;
    int calls;
  };
  const std::vector<Case> cases = {
      {"createOrReplaceBuildStatus", [](auto& p) { return p.createOrReplaceBuildStatus("{b}", "p", "", 0); }, true, 1},
      {"createOrReplaceBuildStatus refused", [](auto& p) { return p.createOrReplaceBuildStatus("{b}", "p", "s", 0); },
       false, 0},
      {"dropBuildStatus id", [](auto& p) { return p.dropBuildStatus("{none}", false); }, true, 1},
      {"dropBuildStatus status", [](auto& p) { return p.dropBuildStatus(BS_FileMissing, false); }, true, 1},
      {"replaceBuildStatus", [](auto& p) { return p.replaceBuildStatus(BS_Migrating, BS_Published, false); }, true, 1},
      {"updateBuildStatus pointer", [&](auto& p) { return p.updateBuildStatus("{b}", 1, "", &zip, ""); }, true, 1},
      {"updateBuildStatus vector", [&](auto& p) { return p.updateBuildStatus("{b}", 1, "", zip, ""); }, true, 1},
      {"updateBuildStatus no comment", [](auto& p) { return p.updateBuildStatus("{b}", 1, "", ""); }, true, 1},
      {"updateBuildStatus of no row", [](auto& p) { return p.updateBuildStatus("{none}", 1, "", ""); }, true, 1},
      {"updateBuildStatus refused", [](auto& p) { return p.updateBuildStatus("{b}", 1, "not utf-8 \xff", ""); },
       false, 0},
      {"updateBuildsStatusOfProject", [](auto& p) { return p.updateBuildsStatusOfProject("p", 2, 0, ""); }, true, 1},
      {"setBuildType", [](auto& p) { return p.setBuildType("{b}", 2); }, true, 0},
      {"updateBuildSourceDescriptor", [](auto& p) { return p.updateBuildSourceDescriptor("{b}", ""); }, true, 0},
      {"hasBuildStatus", [&](auto& p) { return p.hasBuildStatus("{b}", type); }, true, 0},
      {"getBuildStatus", [&](auto& p) { return p.getBuildStatus(builds, true, "", false, "", ""); }, true, 0},
      {"getPgDbVersion", [&](auto& p) { return p.getPgDbVersion(major, minor); }, true, 0},
      {"getDbComment", [&](auto& p) { return p.getDbComment("postgres", text); }, true, 0},
      {"getSettings", [](auto& p) { return p.getSettings().empty(); }, true, 0},
  };
  for (const Case& c : cases) {
    const int before = proxy->modifications;
    EXPECT_EQ(c.run(*proxy), c.result) << c.name;
    EXPECT_EQ(proxy->modifications - before, c.calls) << c.name;
  }
}

TEST_F(BuildStatusTest, UpdateBuildStatusWritesTextLogCommentAndTime) {
  ASSERT_TRUE(createProxy(StaticRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  const std::string id = "{u}";
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(id, "p", "", BuildTypeNone));
  auto age = [&] {
    ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Builds\" SET statustimestamp='2001-02-03 04:05:06', "
                     "builddbcommentzip='\\xabcd'"));
  };

  age();
  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_RestoringError, "it's \\ logged", "disk full"));
  EXPECT_EQ(column(id, "status || '|' || statusinfo || '|' || errorlog"), "7|Restoring error (disk full)|it's \\ logged");
  EXPECT_EQ(column(id, "statustimestamp > '2001-02-03 04:05:06'"), "t");
  EXPECT_EQ(column(id, "encode(builddbcommentzip, 'hex')"), "abcd");  // no comment given: unchanged

  age();
  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_RestoringError, "", nullptr, ""));
  EXPECT_EQ(column(id, "statusinfo || '|' || encode(builddbcommentzip, 'hex')"), "Restoring error|abcd");
  EXPECT_EQ(column(id, "statustimestamp > '2001-02-03 04:05:06'"), "t");

  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_Published, "", std::vector<char>{0, 1, char(0xff), 'a'}, ""));
  EXPECT_EQ(column(id, "statusinfo || '|' || encode(builddbcommentzip, 'hex')"), "Published|0001ff61");

  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_Published, "", std::vector<char>(), "x"));
  EXPECT_EQ(column(id, "statusinfo || '|' || length(builddbcommentzip)"), "Published (x)|0");
}

TEST_F(BuildStatusTest, StatusChangesOfManyBuilds) {
  ASSERT_TRUE(createProxy(GeneratorRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  const struct {
    const char* id;
    const char* project;
    BuildStatus status;
  } rows[] = {{"{a1}", "A", BS_Published}, {"{a2}", "A", BS_Restoring}, {"{a3}", "A", BS_Published},
              {"{b1}", "B", BS_Published}, {"{b2}", "B", BS_Restoring}};
  auto reset = [&] {
    for (const auto& row : rows) {
      ASSERT_TRUE(proxy->createOrReplaceBuildStatus(row.id, row.project, "", BuildTypeNone));
      ASSERT_TRUE(proxy->updateBuildStatus(row.id, row.status, "", ""));
    }
    ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Builds\" SET statustimestamp='2001-02-03 04:05:06'"));
  };
  auto state = [&] {
    return sql("SELECT string_agg(dbnameorbuildid || '=' || status || ':' || statusinfo || ':' || errorlog || ':' || "
               "(statustimestamp > '2001-02-03 04:05:06'), ' ' ORDER BY dbnameorbuildid) FROM "
               "\"ProxyAdministration\".\"Builds\"");
  };

  reset();
  ASSERT_TRUE(proxy->updateBuildsStatusOfProject("A", BS_MigrationError, 0, "why"));
  EXPECT_EQ(state(),
            "{a1}=19:Migration error:why:true {a2}=19:Migration error:why:true {a3}=19:Migration error:why:true "
            "{b1}=5:Published::false {b2}=2:Restoring::false");

  reset();
  ASSERT_TRUE(proxy->updateBuildsStatusOfProject("A", BS_Migrating, BS_Published, ""));
  EXPECT_EQ(state(),
            "{a1}=18:Migrating::true {a2}=2:Restoring::false {a3}=18:Migrating::true "
            "{b1}=5:Published::false {b2}=2:Restoring::false");

  // The text written is that of the replaced status, and the time stays.
  reset();
  ASSERT_TRUE(proxy->replaceBuildStatus(BS_Restoring, BS_Published, false));
  EXPECT_EQ(state(),
            "{a1}=5:Published::false {a2}=5:Restoring::false {a3}=5:Published::false "
            "{b1}=5:Published::false {b2}=5:Restoring::false");

  reset();
  ASSERT_TRUE(proxy->dropBuildStatus(BS_Published, false));
  EXPECT_EQ(state(), "{a2}=2:Restoring::false {b2}=2:Restoring::false");
}

// With notify, "D_BuildStatus" leaves in the same execution; a listening ProxyDb
// logs it as unknown, while the rules' own payloads set their bits.
TEST_F(BuildStatusTest, NotifyAddsItsPayloadToTheRulesOwn) {
  ASSERT_TRUE(createProxy(StaticRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  proxy->registerCallbacks();
  const std::string unknown = "Unknown notification argument (D_BuildStatus) for channel ProxyDbChangeChannel";
  struct Case {
    const char* name;
    std::function<bool(ProxyDb&)> run;
    bool notified;
    int bits;
  };
  const std::vector<Case> cases = {
      // Every replacement deletes first: the delete rule notifies even for a new build.
      {"createOrReplaceBuildStatus", [](ProxyDb& p) { return p.createOrReplaceBuildStatus("{n}", "p", "", 0); }, false,
       BuildDeleted | BuildInserted},
      {"replace without notify", [](ProxyDb& p) { return p.replaceBuildStatus(BS_Unknown, BS_Restoring, false); },
       false, BuildUpdated},
      {"replace with notify", [](ProxyDb& p) { return p.replaceBuildStatus(BS_Restoring, BS_Published, true); }, true,
       BuildUpdated},
      {"drop status with notify", [](ProxyDb& p) { return p.dropBuildStatus(BS_Published, true); }, true,
       BuildDeleted},
      {"drop id with notify", [](ProxyDb& p) { return p.dropBuildStatus("{none}", true); }, true, BuildDeleted},
      {"drop id without notify", [](ProxyDb& p) { return p.dropBuildStatus("{none}", false); }, false, BuildDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy->clearAndUpdateNotificationFlags();
    proxy->isNotificationFlagSet(~0);
    proxy->clearAndUpdateNotificationFlags();
    zqtest::CapturingLog log;
    ASSERT_TRUE(c.run(*proxy));
    // The session's own notifications are waiting once the statement has returned.
    proxy->clearAndUpdateNotificationFlags();
    EXPECT_EQ(log.has(vk::vkLogCritical, unknown), c.notified);
    int bits = 0;
    for (int bit = 1; bit <= BuildUpdated; bit <<= 1)
      if (proxy->isNotificationFlagSet(bit)) bits |= bit;
    EXPECT_EQ(bits, c.bits);
  }
}

TEST_F(BuildStatusTest, ListingJoinsTheClusterBuildDatabases) {
  ASSERT_TRUE(createProxy(StaticRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  const std::string unlisted = buildDatabase("unlisted", "{\"a\":1}");
  buildDatabase("nocomment", nullptr);  // not a build database: never listed
  const std::string publishedGone = "{" + zqtest::UniqueName("gone") + "}";
  const std::string publishedBare = buildDatabase("bare", nullptr);
  const std::string publishedOk = buildDatabase("ok", "{\"b\":2}");
  const std::string restoring = "{" + zqtest::UniqueName("restoring") + "}";
  for (const std::string& id : {publishedGone, publishedBare, publishedOk}) {
    ASSERT_TRUE(proxy->createOrReplaceBuildStatus(id, "P", "", BuildTypeNone));
    ASSERT_TRUE(proxy->updateBuildStatus(id, BS_Published, "log of " + id, std::vector<char>{'z', 0, 'p'}, ""));
  }
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(restoring, "Q", "", BuildTypeNone));
  ASSERT_TRUE(proxy->updateBuildStatus(restoring, BS_Restoring, "", ""));
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Builds\" SET packstatus=4"));

  std::vector<Container> builds;
  ASSERT_TRUE(proxy->getBuildStatus(builds, true, "", false, "", ""));
  EXPECT_TRUE(std::is_sorted(builds.begin(), builds.end()));
  // Other tests' build databases may be listed too; look at ours.
  const Container* entry = find(builds, unlisted);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, BS_DbNotListed);
  EXPECT_TRUE(entry->statusTimestamp.empty() && entry->projectId.empty() && entry->buildDbCommentZip.empty());
  for (const std::string& id : {publishedGone, publishedBare}) {
    entry = find(builds, id);
    ASSERT_TRUE(entry) << id;
    EXPECT_EQ(entry->status, BS_DbMissing) << id;
    EXPECT_TRUE(entry->statusTimestamp.empty()) << id;
    EXPECT_EQ(entry->projectId, "P");
  }
  entry = find(builds, publishedOk);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, BS_Published);
  EXPECT_FALSE(entry->statusTimestamp.empty());
  EXPECT_EQ(entry->projectId, "P");
  EXPECT_EQ(entry->packStatus, 4);
  EXPECT_EQ(entry->errorLog, "log of " + publishedOk);
  EXPECT_EQ(entry->buildDbCommentZip, (std::vector<char>{'z', 0, 'p'}));
  EXPECT_EQ(entry->buildType, BuildTypeNone);
  entry = find(builds, restoring);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, BS_Restoring);  // not published: a missing database is no matter
  EXPECT_FALSE(entry->statusTimestamp.empty());

  // Without details, nor comment nor log.
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "", false, "", ""));
  entry = find(builds, publishedOk);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->buildDbCommentZip.empty() && entry->errorLog.empty());
  EXPECT_EQ(entry->packStatus, 4);

  // Filters.
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "", true, "", ""));
  EXPECT_FALSE(find(builds, unlisted));
  EXPECT_FALSE(find(builds, restoring));
  EXPECT_TRUE(std::none_of(builds.begin(), builds.end(), [](const Container& b) { return b.status == BS_DbNotListed; }));
  EXPECT_TRUE(find(builds, publishedOk) && find(builds, publishedGone));
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "Q", false, "", ""));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].buildId, restoring);
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "P", false, publishedBare, ""));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].buildId, publishedBare);
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "it's", false, "", ""));
  EXPECT_TRUE(builds.empty());
}

TEST_F(BuildStatusTest, SerivanthListsOneElementPerCredential) {
  ASSERT_TRUE(createProxy(SerivanthRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus("{shared}", "P", "", BuildTypePublicAndCredentials));
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus("{open}", "P", "", BuildTypePublic));
  ASSERT_TRUE(proxy->updateBuildStatus("{shared}", BS_Restoring, "err", std::vector<char>{'c'}, ""));
  ASSERT_TRUE(exec("SELECT \"ProxyAdministration\".add_credentials('{shared}', 'ann', 1000, '\\xa1', '\\x5a');"
                   "SELECT \"ProxyAdministration\".add_credentials('{shared}', 'bob', 2000, '\\xb2', '\\x5b');"));

  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "with details" : "without details");
    std::vector<Container> builds;
    ASSERT_TRUE(proxy->getBuildStatus(builds, details, "P", false, "", ""));
    ASSERT_EQ(builds.size(), 3u);
    EXPECT_EQ(countOf(builds, "{shared}"), 2u);
    std::map<std::string, const Container*> byLogin;
    for (const Container& build : builds) {
      if (build.buildId != "{shared}") continue;
      EXPECT_EQ(build.buildType, BuildTypePublicAndCredentials);
      EXPECT_EQ(build.status, BS_Restoring);
      EXPECT_EQ(build.errorLog, details ? "err" : "");
      EXPECT_EQ(build.buildDbCommentZip, details ? std::vector<char>{'c'} : std::vector<char>());
      byLogin[ProxyDb::ByteaToHexString(build.pwd)] = &build;
    }
    ASSERT_EQ(byLogin.size(), 2u);
    EXPECT_EQ(byLogin["a1"]->expTime, 1000);
    EXPECT_EQ(ProxyDb::ByteaToHexString(byLogin["a1"]->salt), "5a");
    EXPECT_EQ(byLogin["b2"]->expTime, 2000);
    EXPECT_EQ(ProxyDb::ByteaToHexString(byLogin["b2"]->salt), "5b");
    const Container* open = find(builds, "{open}");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->buildType, BuildTypePublic);
    EXPECT_EQ(open->expTime, 0);
    EXPECT_TRUE(open->pwd.empty() && open->salt.empty());

    // A login keeps its own credentials and the builds without any.
    ASSERT_TRUE(proxy->getBuildStatus(builds, details, "P", false, "", "ann"));
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(builds[0].buildId, "{open}");
    EXPECT_EQ(builds[1].buildId, "{shared}");
    EXPECT_EQ(builds[1].expTime, 1000);
  }
}

TEST_F(BuildStatusTest, VersionSettingsAndComments) {
  ASSERT_TRUE(createProxy(DynamicRole, {{"name", "value"}, {"quote'd", "it's"}}));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  zqtest::CapturingLog log;

  int major = -1, minor = -1;
  std::string version;
  EXPECT_TRUE(proxy->getPgDbVersion(major, minor));
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 0);
  EXPECT_TRUE(proxy->getPgDbVersion(version));
  EXPECT_EQ(version, "5.0");
  EXPECT_EQ(proxy->getSettings(), (std::map<std::string, std::string>{{"name", "value"}, {"quote'd", "it's"}}));

  const std::string commented = buildDatabase("comment", "{\"it's\":\"\\u00e9\"}");
  const std::string bare = buildDatabase("bare", nullptr);
  std::string comment = "stale";
  EXPECT_TRUE(proxy->getDbComment(commented, comment));
  EXPECT_EQ(comment, "{\"it's\":\"\\u00e9\"}");
  EXPECT_FALSE(proxy->getDbComment(bare, comment));
  EXPECT_TRUE(comment.empty());
  comment = "stale";
  EXPECT_FALSE(proxy->getDbComment("{absent}", comment));
  EXPECT_TRUE(comment.empty());
  EXPECT_TRUE(log.entries().empty());

  // No version row, then no version table.
  ASSERT_TRUE(exec("DELETE FROM \"ProxyAdministration\".\"Version\""));
  EXPECT_FALSE(proxy->getPgDbVersion(major, minor));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"DB version error (too many lines), exiting"});
  log.clear();
  ASSERT_TRUE(exec("DROP TABLE \"ProxyAdministration\".\"Version\"; DROP TABLE \"ProxyAdministration\".\"Settings\""));
  version = "stale";
  EXPECT_FALSE(proxy->getPgDbVersion(version));
  EXPECT_TRUE(version.empty());
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("DB version error : Sql error ", 0), 0u) << critical[0];
  EXPECT_GT(critical[0].size(), std::string("DB version error : Sql error ").size());
  EXPECT_TRUE(proxy->getSettings().empty());
}

TEST_F(BuildStatusTest, SetBuildTypeFailureIsLogged) {
  ASSERT_TRUE(createProxy(SerivanthRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(exec("ALTER TABLE \"ProxyAdministration\".\"Builds\" DROP COLUMN qeltype CASCADE"));
  zqtest::CapturingLog log;
  EXPECT_FALSE(proxy->setBuildType("{b}", 1));
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("Failed to update build type ", 0), 0u) << critical[0];
  EXPECT_NE(critical[0].find("qeltype"), std::string::npos) << critical[0];
}

TEST(ProxyDbTextHelpers, SecToPgIntervalAndByteaToHexString) {
  const std::pair<unsigned, const char*> intervals[] = {
      {0, "'00:00:00'::interval"},     {125, "'00:02:05'::interval"},     {3599, "'00:59:59'::interval"},
      {90061, "'25:01:01'::interval"}, {360000, "'100:00:00'::interval"}, {4294967295u, "'1193046:28:15'::interval"},
  };
  for (const auto& interval : intervals) EXPECT_EQ(ProxyDb::SecToPgInterval(interval.first), interval.second);

  EXPECT_EQ(ProxyDb::ByteaToHexString({0, char(171), 127}), "00ab7f");
  EXPECT_EQ(ProxyDb::ByteaToHexString({char(0xff), char(0x80), 0x0f, 0x10}), "ff800f10");
  EXPECT_EQ(ProxyDb::ByteaToHexString({}), "");
}

}  // namespace
}  // namespace proxydbtest
