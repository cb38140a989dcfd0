/*
 * Checks the ProxyDb calls that create, change and drop rows of "Builds", by reading the rows back
 * with plain SQL through column and sql. CountingProxyDb counts the hook calls in modifications:
 * one for each successful create, drop or status change, whether or not a row matched, and none
 * for a failure, a lookup, setBuildType or a new source descriptor. Within a test the steps build
 * on the rows left by the earlier ones, so their order matters. BuildRowLifecycle takes the proxy
 * role as its parameter, since the role changes what several calls accept and return.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BuildStatusFixture.h"
#include "common/CapturingLog.h"

namespace proxydbtest {
namespace {

TEST_F(BuildStatusTest, WithoutAConnectionEverythingFailsAtOnce) {
  zqtest::CapturingLog log;
  // openProxyConnection is never called on this object, so the calls below meet a ProxyDb without
  // a connection.
  CountingProxyDb proxy(mParameters, ProxyDb::AllProxies());
  // The outputs start with recognisable contents, two elements, "stale", 3, 7 and 8, so that a
  // cleared one can be told from an untouched one.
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
  // These three keep their old contents after a failure, so a caller must look at the result
  // before using them.
  EXPECT_EQ(type, 3);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 8);
  EXPECT_EQ(proxy.modifications, 0);
  // A missing connection is reported by the result alone; none of these calls logs it.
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

  // The apostrophe, the space and the backslash pass through every statement that names this
  // build, so wrong quoting in one of them would show.
  const std::string id = "{it's \\ one}";
  // The check on the table goes by role: a Dynamic proxy accepts "source" and refuses an empty
  // descriptor, the others the reverse. The test keeps one text for each outcome.
  const std::string valid = role == DynamicRole ? "source" : "";
  const std::string refused = role == DynamicRole ? "" : "source";
  ASSERT_TRUE(proxy.createOrReplaceBuildStatus(id, "project", valid, BuildTypePublic));
  // Replacing deletes and inserts, but the hook runs once for the whole.
  EXPECT_EQ(proxy.modifications, 1);
  EXPECT_EQ(sql("SELECT dbnameorbuildid || '|' || projectid || '|' || sourcedescriptor || '|' || status FROM "
                "\"ProxyAdministration\".\"Builds\""),
            id + "|project|" + valid + "|0");
  if (serivanth) {
    EXPECT_EQ(column(id, "qeltype"), "2");
  }

  // Preset to see whether the call writes it. For a known build a Serivanth proxy reports the
  // stored type, the others BuildTypeNone. For an unknown one Serivanth leaves the 3 alone, while
  // the others still write BuildTypeNone.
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
  // An update that matches no row is no error in SQL, so true does not mean that the build exists.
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
  // The type written by setBuildType above, and not the BuildTypePublic the row was created with.
  EXPECT_EQ(builds[0].buildType, serivanth ? BuildTypeCredentials : BuildTypeNone);

  // Replacing starts the row afresh (on a Serivanth proxy its credentials go with it).
  ASSERT_TRUE(proxy.updateBuildStatus(id, BS_Published, "log", ""));
  if (serivanth) {
    ASSERT_TRUE(exec("SELECT \"ProxyAdministration\".add_credentials(" + Q(id) + ", 'ann', 1, '\\x01', '\\x02')"));
  }
  ASSERT_TRUE(proxy.createOrReplaceBuildStatus(id, "project2", valid, BuildTypePublicAndCredentials));
  // The status is back to 0 and the log, "log" a moment ago, is empty again, hence nothing between
  // the two bars.
  EXPECT_EQ(column(id, "status || '|' || errorlog || '|' || projectid"), "0||project2");
  if (serivanth) {
    EXPECT_EQ(column(id, "qeltype"), "3");
    EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"BuildCredentials\""), "0");
  }

  // The two drops below must add 2, though the second finds no row: the hook goes by the success
  // of the statement and not by the number of rows.
  const int before = proxy.modifications;
  EXPECT_TRUE(proxy.dropBuildStatus(id, false));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"Builds\""), "0");
  EXPECT_TRUE(proxy.dropBuildStatus(id, false));  // nothing left to drop: still success
  EXPECT_EQ(proxy.modifications, before + 2);
  // Covers the replacement refused by the check and, on the other roles, the setBuildType that did
  // not run: both return false without a log entry.
  EXPECT_TRUE(log.entries().empty());
}
// A TEST_P does not run until its suite is instantiated, so BuildRowLifecycle depends on this
// line.
PROXYDB_FOR_EVERY_ROLE(ProxyDbRoleTest);

TEST_F(BuildStatusTest, TheHookFollowsSuccessfulChangesOnly) {
  // The Serivanth role is needed for the setBuildType case, which expects true.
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
  // Two cases fail on the server and must not reach the hook: the descriptor "s", which this
  // role's check refuses, and a log text with the byte 0xff, which is not valid UTF-8. The cases
  // share one row: "{b}" has to last until hasBuildStatus, so the drops name an id and a status
  // that it does not have.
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
    // Counting from here keeps a case free of the calls made before it.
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
  // Gives the row an old time and a known zipped comment by plain SQL, so that the next update
  // shows which of the two it touches. The ASSERT_TRUE inside leaves the lambda and not the test.
  auto age = [&] {
    ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Builds\" SET statustimestamp='2001-02-03 04:05:06', "
                     "builddbcommentzip='\\xabcd'"));
  };

  age();
  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_RestoringError, "it's \\ logged", "disk full"));
  // The last argument goes into statusinfo in brackets after the status text, the one before it
  // into errorlog.
  EXPECT_EQ(column(id, "status || '|' || statusinfo || '|' || errorlog"), "7|Restoring error (disk full)|it's \\ logged");
  EXPECT_EQ(column(id, "statustimestamp > '2001-02-03 04:05:06'"), "t");
  EXPECT_EQ(column(id, "encode(builddbcommentzip, 'hex')"), "abcd");  // no comment given: unchanged

  age();
  // A null pointer works like the overload without a comment: the stored bytes abcd stay. With no
  // extra text the brackets are left out too.
  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_RestoringError, "", nullptr, ""));
  EXPECT_EQ(column(id, "statusinfo || '|' || encode(builddbcommentzip, 'hex')"), "Restoring error|abcd");
  EXPECT_EQ(column(id, "statustimestamp > '2001-02-03 04:05:06'"), "t");

  // A zero byte and one above 0x7f must arrive unchanged; 'a' is stored as 61.
  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_Published, "", std::vector<char>{0, 1, char(0xff), 'a'}, ""));
  EXPECT_EQ(column(id, "statusinfo || '|' || encode(builddbcommentzip, 'hex')"), "Published|0001ff61");

  // An empty vector is not the same as a null pointer: it overwrites the four bytes with a value
  // of length 0.
  ASSERT_TRUE(proxy->updateBuildStatus(id, BS_Published, "", std::vector<char>(), "x"));
  EXPECT_EQ(column(id, "statusinfo || '|' || length(builddbcommentzip)"), "Published (x)|0");
}

TEST_F(BuildStatusTest, StatusChangesOfManyBuilds) {
  ASSERT_TRUE(createProxy(GeneratorRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  // Both projects have published and restoring builds, so a change that ignores its project or
  // status filter shows up in a row that should have stayed.
  const struct {
    const char* id;
    const char* project;
    BuildStatus status;
  } rows[] = {{"{a1}", "A", BS_Published}, {"{a2}", "A", BS_Restoring}, {"{a3}", "A", BS_Published},
              {"{b1}", "B", BS_Published}, {"{b2}", "B", BS_Restoring}};
  // Can be repeated after any change, as createOrReplaceBuildStatus starts each row afresh. The
  // old time must be set last, because updateBuildStatus writes the current one.
  auto reset = [&] {
    for (const auto& row : rows) {
      ASSERT_TRUE(proxy->createOrReplaceBuildStatus(row.id, row.project, "", BuildTypeNone));
      ASSERT_TRUE(proxy->updateBuildStatus(row.id, row.status, "", ""));
    }
    ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Builds\" SET statustimestamp='2001-02-03 04:05:06'"));
  };
  // Puts the whole table into one text, ordered by id: id=status:statusinfo:errorlog:whether the
  // time has moved. A row that was dropped or wrongly changed shows in the same comparison.
  auto state = [&] {
    return sql("SELECT string_agg(dbnameorbuildid || '=' || status || ':' || statusinfo || ':' || errorlog || ':' || "
               "(statustimestamp > '2001-02-03 04:05:06'), ' ' ORDER BY dbnameorbuildid) FROM "
               "\"ProxyAdministration\".\"Builds\"");
  };

  reset();
  // A former status of 0 means every build of the project, whatever its status. The last argument
  // is the error log here, so "why" does not appear in brackets after the status text.
  ASSERT_TRUE(proxy->updateBuildsStatusOfProject("A", BS_MigrationError, 0, "why"));
  EXPECT_EQ(state(),
            "{a1}=19:Migration error:why:true {a2}=19:Migration error:why:true {a3}=19:Migration error:why:true "
            "{b1}=5:Published::false {b2}=2:Restoring::false");

  reset();
  // With a former status given, {a2} is passed over because it is restoring, and {b1} because it
  // belongs to the other project.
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
  // Goes by status alone, across projects: {a1}, {a3} and {b1} disappear together.
  ASSERT_TRUE(proxy->dropBuildStatus(BS_Published, false));
  EXPECT_EQ(state(), "{a2}=2:Restoring::false {b2}=2:Restoring::false");
}

}  // namespace
}  // namespace proxydbtest
