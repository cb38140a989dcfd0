/*
 * Checks what getBuildStatus returns when it joins the rows of "Builds" with the cluster's
 * databases and, on a Serivanth proxy, with the credentials; the notification flags, the version,
 * settings and comment lookups and two text helpers follow. A fixture test first makes the proxy
 * database for a role with createProxy and then opens a CountingProxyDb on it. State is prepared
 * through ProxyDb, or by exec where SQL must set it directly. The pointers from find lead into the
 * builds vector, so they are looked up again after each new listing.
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
  // The bits do not depend on a matching row: dropping "{none}", which has no row, still reports
  // BuildDeleted. The notify argument changes whether the extra payload is sent, not the bits.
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
    // Empties the flags between cases. The answer of isNotificationFlagSet is dropped because the
    // call is made for its effect: it stands between the two clearing calls so that bits of an
    // earlier case are gone before this one runs.
    proxy->clearAndUpdateNotificationFlags();
    proxy->isNotificationFlagSet(~0);
    proxy->clearAndUpdateNotificationFlags();
    // Opened after the flags are emptied, so that an entry about the unknown payload belongs to
    // this case.
    zqtest::CapturingLog log;
    ASSERT_TRUE(c.run(*proxy));
    // The session's own notifications are waiting once the statement has returned.
    proxy->clearAndUpdateNotificationFlags();
    EXPECT_EQ(log.has(vk::vkLogCritical, unknown), c.notified);
    // Gathers the flags one at a time, doubling from 1 up to BuildUpdated, into one mask.
    // Comparing the whole mask makes an extra bit fail just as a missing one does.
    int bits = 0;
    for (int bit = 1; bit <= BuildUpdated; bit <<= 1)
      if (proxy->isNotificationFlagSet(bit)) bits |= bit;
    EXPECT_EQ(bits, c.bits);
  }
}

// A comment is what makes a database count as a build database. One that has a comment but no row
// is listed as BS_DbNotListed; a published row whose database is absent or has no comment is
// listed as BS_DbMissing. The names below give one build for each combination.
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
    // The zero byte in the middle shows that the zipped comment is handled by length and not as a
    // C string.
    ASSERT_TRUE(proxy->updateBuildStatus(id, BS_Published, "log of " + id, std::vector<char>{'z', 0, 'p'}, ""));
  }
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(restoring, "Q", "", BuildTypeNone));
  ASSERT_TRUE(proxy->updateBuildStatus(restoring, BS_Restoring, "", ""));
  // Set by SQL in all rows, so that a value read back as 4 must come from the table.
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Builds\" SET packstatus=4"));

  std::vector<Container> builds;
  ASSERT_TRUE(proxy->getBuildStatus(builds, true, "", false, "", ""));
  EXPECT_TRUE(std::is_sorted(builds.begin(), builds.end()));
  // Other tests' build databases may be listed too; look at ours.
  const Container* entry = find(builds, unlisted);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, BS_DbNotListed);
  // With no row behind it, the entry has nothing to fill the time, the project or the zipped
  // comment from.
  EXPECT_TRUE(entry->statusTimestamp.empty() && entry->projectId.empty() && entry->buildDbCommentZip.empty());
  // Both kinds of missing database look alike in the listing: the status is replaced and the time
  // left empty, but the project still comes from the row.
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
  // The fourth argument keeps the published builds. publishedGone stays although the first listing
  // showed it as BS_DbMissing, so the filter goes by the status stored in the row and not by the
  // one reported.
  EXPECT_FALSE(find(builds, unlisted));
  EXPECT_FALSE(find(builds, restoring));
  EXPECT_TRUE(std::none_of(builds.begin(), builds.end(), [](const Container& b) { return b.status == BS_DbNotListed; }));
  EXPECT_TRUE(find(builds, publishedOk) && find(builds, publishedGone));
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "Q", false, "", ""));
  // A single entry also means that databases without a row are left out once a project is asked
  // for, since they have no project to match.
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].buildId, restoring);
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "P", false, publishedBare, ""));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].buildId, publishedBare);
  // Success with an empty list shows that the project name is quoted; a bare apostrophe would
  // break the statement and give false.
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
  // The arguments after the build id and the login come back as expTime, pwd and salt: for 'ann'
  // these are 1000, a1 and 5a.
  ASSERT_TRUE(exec("SELECT \"ProxyAdministration\".add_credentials('{shared}', 'ann', 1000, '\\xa1', '\\x5a');"
                   "SELECT \"ProxyAdministration\".add_credentials('{shared}', 'bob', 2000, '\\xb2', '\\x5b');"));

  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "with details" : "without details");
    std::vector<Container> builds;
    ASSERT_TRUE(proxy->getBuildStatus(builds, details, "P", false, "", ""));
    // Two elements for "{shared}", one for each login, and one for "{open}", which has no
    // credentials but is listed all the same.
    ASSERT_EQ(builds.size(), 3u);
    EXPECT_EQ(countOf(builds, "{shared}"), 2u);
    // Keyed by the password in hex, a1 for ann and b2 for bob, so that the order of the two
    // elements does not matter. The pointers lead into builds and must not be used after the next
    // getBuildStatus, which refills it.
    std::map<std::string, const Container*> byLogin;
    for (const Container& build : builds) {
      if (build.buildId != "{shared}") continue;
      EXPECT_EQ(build.buildType, BuildTypePublicAndCredentials);
      EXPECT_EQ(build.status, BS_Restoring);
      EXPECT_EQ(build.errorLog, details ? "err" : "");
      EXPECT_EQ(build.buildDbCommentZip, details ? std::vector<char>{'c'} : std::vector<char>());
      byLogin[ProxyDb::ByteaToHexString(build.pwd)] = &build;
    }
    // Equal passwords would fall together under one key, so a size of 2 shows that each element
    // carries its own.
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
    // Bob's element is gone, which leaves two of the three. The fixed indexes rely on the order of
    // the listing, "{open}" before "{shared}".
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(builds[0].buildId, "{open}");
    EXPECT_EQ(builds[1].buildId, "{shared}");
    EXPECT_EQ(builds[1].expTime, 1000);
  }
}

TEST_F(BuildStatusTest, VersionSettingsAndComments) {
  // An apostrophe in both a name and a value, to show that settings come back unchanged.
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

  // The text holds a backslash and "u00e9" as six plain characters; getDbComment must return them
  // as stored, without decoding the JSON escape.
  const std::string commented = buildDatabase("comment", "{\"it's\":\"\\u00e9\"}");
  const std::string bare = buildDatabase("bare", nullptr);
  std::string comment = "stale";
  EXPECT_TRUE(proxy->getDbComment(commented, comment));
  EXPECT_EQ(comment, "{\"it's\":\"\\u00e9\"}");
  // A database without a comment and one that does not exist give the same answer, false and an
  // empty text, with no log entry. A caller cannot tell them apart by this call.
  EXPECT_FALSE(proxy->getDbComment(bare, comment));
  EXPECT_TRUE(comment.empty());
  comment = "stale";
  EXPECT_FALSE(proxy->getDbComment("{absent}", comment));
  EXPECT_TRUE(comment.empty());
  EXPECT_TRUE(log.entries().empty());

  // No version row, then no version table.
  ASSERT_TRUE(exec("DELETE FROM \"ProxyAdministration\".\"Version\""));
  // The numbers read before were 5 and 0; a failed query on an open connection sets both to 0.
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
  // The rest of the entry is the server's own message, whose wording can differ with its language
  // and version, so it is merely required not to be empty.
  EXPECT_EQ(critical[0].rfind("DB version error : Sql error ", 0), 0u) << critical[0];
  EXPECT_GT(critical[0].size(), std::string("DB version error : Sql error ").size());
  // Without the table the map is empty, just as for a proxy that has no settings.
  EXPECT_TRUE(proxy->getSettings().empty());
}

TEST_F(BuildStatusTest, SetBuildTypeFailureIsLogged) {
  ASSERT_TRUE(createProxy(SerivanthRole));
  std::unique_ptr<CountingProxyDb> proxy = openCounting();
  ASSERT_TRUE(proxy);
  // Takes away the column that setBuildType writes, so that its statement fails on the server.
  // CASCADE is there for objects that depend on the column, which would otherwise stop the drop.
  // The role must be Serivanth, as on other roles setBuildType returns false without running.
  ASSERT_TRUE(exec("ALTER TABLE \"ProxyAdministration\".\"Builds\" DROP COLUMN qeltype CASCADE"));
  zqtest::CapturingLog log;
  EXPECT_FALSE(proxy->setBuildType("{b}", 1));
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("Failed to update build type ", 0), 0u) << critical[0];
  EXPECT_NE(critical[0].find("qeltype"), std::string::npos) << critical[0];
}

TEST(ProxyDbTextHelpers, SecToPgIntervalAndByteaToHexString) {
  // Hours are not folded into days: 90061 = 25 * 3600 + 1 * 60 + 1 gives 25:01:01. The largest
  // 32-bit value, 1193046 * 3600 + 28 * 60 + 15, shows that the seconds are never taken as a
  // signed number.
  const std::pair<unsigned, const char*> intervals[] = {
      {0, "'00:00:00'::interval"},     {125, "'00:02:05'::interval"},     {3599, "'00:59:59'::interval"},
      {90061, "'25:01:01'::interval"}, {360000, "'100:00:00'::interval"}, {4294967295u, "'1193046:28:15'::interval"},
  };
  for (const auto& interval : intervals) EXPECT_EQ(ProxyDb::SecToPgInterval(interval.first), interval.second);

  // Bytes from 0x80 up are negative where char is signed; they must still give two digits, "ab"
  // for 171, and not a sign-extended number. Small bytes keep their leading zero.
  EXPECT_EQ(ProxyDb::ByteaToHexString({0, char(171), 127}), "00ab7f");
  EXPECT_EQ(ProxyDb::ByteaToHexString({char(0xff), char(0x80), 0x0f, 0x10}), "ff800f10");
  EXPECT_EQ(ProxyDb::ByteaToHexString({}), "");
}

}  // namespace
}  // namespace proxydbtest
