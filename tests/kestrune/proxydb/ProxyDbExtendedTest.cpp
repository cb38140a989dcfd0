#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ExtendedFixture.h"
#include "common/CapturingLog.h"
#include "common/ClockControl.h"
#include "vksystem/vkSystemUtils.h"

namespace extendedtest {
namespace {

using namespace zq::proxy;
using proxydbtest::ProxyDbTest;
using vk::vkVariant;
using Map = vk::vkVariant::vkVariantMapImpl;

std::string Q(const std::string& text) { return vkPgDb::ToQuottedAndEscapedString(text); }

tProxySourceExtended Source(const std::string& host, uint16_t port, const std::string& project,
                            const std::string& password) {
  tProxySourceExtended source;
  source.pgConnectionParameters.setHost(host);
  source.pgConnectionParameters.setPort(port);
  source.pgConnectionParameters.setLogin("login'" + project);
  source.pgConnectionParameters.setPassword(password);
  source.couchConnectionParameters.setPort(5984);
  source.fileServerUrl.setPort(8443);
  source.esConnectionParameters.setPort(9200);
  source.fileServerUrl.setEncodedPath("/files/");
  source.couchConnectionParameters.setEncodedPath("/couchdb/");
  source.esConnectionParameters.setEncodedPath("/elastic/");
  source.projectId = project;
  source.directoryId = "not-written";
  return source;
}

TEST(ProxySourceTest, OrderAndEquality) {
  tProxySource a, b;
  EXPECT_EQ(a.kind, 2);
  a.id = 1;
  b.id = 2;
  EXPECT_TRUE(a < b);
  b.id = 1;
  a.name = "ab";
  b.name = "abc";
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  b.name = "ab";
  b.kind = 5;
  b.value = 9;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_EQ(tProxySourceExtended().dbKind, UnknownDbKind);
}

// --- Role gates --------------------------------------------------------------------------

TEST_F(ExtendedTest, ClosedObjectRefusesEverythingWithoutALogLine) {
  auto proxy = makeExtended(mDirectoryId);
  zqtest::CapturingLog log;
  std::vector<tProxySourceExtended> sources(1);
  std::vector<tProxyReplicationLink> links(1);
  std::set<std::string> roles = {"kept"};
  std::map<std::string, ProxyDb::GenerationProject> projects = {{"p", ProxyDb::GenerationProject()}};
  ProxyDbExtended::BuildPolicy policy;
  policy.forceBuild = true;
  std::string url = "x";
  uint64_t id = 9;

  EXPECT_FALSE(proxy->setSourceList({}, 10));
  EXPECT_FALSE(proxy->getSourceList(sources));
  EXPECT_TRUE(sources.empty());
  EXPECT_FALSE(proxy->setSourceValid(tProxySourceExtended()));
  EXPECT_FALSE(proxy->getReplicationLinks(links, "", true, true));
  EXPECT_TRUE(links.empty());
  EXPECT_FALSE(proxy->registerReplicationLink(tProxyReplicationLink()));
  EXPECT_FALSE(proxy->unregisterReplicationLink("r"));
  EXPECT_FALSE(proxy->updateReplicationLink("r", true, ""));
  EXPECT_FALSE(proxy->getRoleList(roles, 0));
  EXPECT_EQ(roles, std::set<std::string>{"kept"});
  EXPECT_FALSE(proxy->updateRoleValidity(roles, 1));
  EXPECT_FALSE(proxy->revokeRoles(roles));
  EXPECT_TRUE(proxy->getGenerationProjects(projects));
  EXPECT_TRUE(projects.empty());
  EXPECT_FALSE(proxy->setBuildPolicy("p", policy));
  EXPECT_FALSE(proxy->getBuildPolicy("p", policy));
  EXPECT_FALSE(policy.forceBuild);
  EXPECT_FALSE(proxy->updateOrCreateGenerationProjectStatus("p", PS_Idle, nullptr, ""));
  EXPECT_FALSE(proxy->deleteGenerationProjectStatus("p"));
  EXPECT_FALSE(proxy->addBuildResultEntry("p", "b", "o", "", "", 1, ""));
  EXPECT_FALSE(proxy->ignoreBuildResults("p"));
  EXPECT_FALSE(proxy->setBuildPackStatus("b", BuildPackStatus(1)));
  EXPECT_FALSE(proxy->setDirectoryUrlForProxy(1, 1));
  EXPECT_FALSE(proxy->clearDirectoryUrlForProxy());
  EXPECT_FALSE(proxy->getDirectoryUrlForProxy(url, &id));
  EXPECT_TRUE(url.empty());
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(proxy->syncDaemonInfos("ProxyAdministration", 60));
  EXPECT_EQ(proxy->getServerMajorMinorVersion(), "");
  EXPECT_EQ(proxy->modifications, 0);
  EXPECT_TRUE(log.entries().empty());

  bool isOwner = true, changed = true;
  std::string uuid;
  EXPECT_FALSE(proxy->updateDaemonInfo(uuid, "", "", "", "/", "/", "/", false, isOwner, changed, 0));
  EXPECT_EQ(log.texts(vk::vkLogWarning), std::vector<std::string>{"updateDaemonInfo fail, connection is not open"});
  EXPECT_EQ(proxy->getHttpConnectionParameters().toEncodedUrl(), "http://files.example:8080/files");
}

TEST_F(ExtendedTest, SerivanthAndEmptyDirectoryGates) {
  ASSERT_TRUE(createProxy(SerivanthRole));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  zqtest::CapturingLog log;
  std::vector<tProxySourceExtended> sources(1);
  std::vector<tProxyReplicationLink> links;
  std::set<std::string> roles = {"kept"};
  std::map<std::string, ProxyDb::GenerationProject> projects;
  EXPECT_TRUE(proxy->setSourceList({Source("h", 1, "p", "pw")}, 10));
  EXPECT_TRUE(proxy->getSourceList(sources));
  EXPECT_TRUE(sources.empty());
  EXPECT_TRUE(proxy->getGenerationProjects(projects));
  EXPECT_FALSE(proxy->getReplicationLinks(links, "", true, true));
  EXPECT_FALSE(proxy->registerReplicationLink(tProxyReplicationLink()));
  EXPECT_FALSE(proxy->getRoleList(roles, 0));
  EXPECT_EQ(roles.size(), 1u);
  EXPECT_FALSE(proxy->revokeRoles(roles));
  EXPECT_FALSE(proxy->updateRoleValidity(roles, 1));
  EXPECT_TRUE(proxy->updateRoleValidity({}, 1));
  EXPECT_FALSE(proxy->syncDaemonInfos("ProxyAdministration", 60));
  EXPECT_TRUE(log.entries().empty());

  // An empty directory id.
  auto anonymous = openExtended("");
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->setSourceList({}, 1));
  EXPECT_FALSE(anonymous->getRoleList(roles, 0));
  EXPECT_FALSE(anonymous->revokeRoles(roles));
  EXPECT_TRUE(anonymous->updateRoleValidity(roles, 1));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_FALSE(proxy->getServerMajorMinorVersion().empty());
}

// What each role may do, on a database of that role.
class ExtendedRoleTest : public ExtendedTest, public ::testing::WithParamInterface<ProxyRole> {};

TEST_P(ExtendedRoleTest, WhatTheRoleAllows) {
  const ProxyRole role = GetParam();
  const bool dynamic = role == DynamicRole, generator = role == GeneratorRole, serivanth = role == SerivanthRole;
  ASSERT_TRUE(createProxy(role));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  ASSERT_EQ(proxy->getProxyRole(), role);

  std::vector<tProxySourceExtended> sources;
  EXPECT_TRUE(proxy->setSourceList({Source("h", 1, "p", "pw")}, 10));
  EXPECT_TRUE(proxy->getSourceList(sources));
  EXPECT_EQ(sources.size(), serivanth ? 0u : 1u);
  EXPECT_EQ(proxy->setSourceValid(Source("h", 1, "p", "pw")), dynamic);

  tProxyReplicationLink link;
  link.replicationId = "r";
  link.couchDbName = "db";
  link.projectId = "p";
  link.url = vk::Url("https://u:p@source.example/");
  link.sourceDescriptor = "s";
  std::vector<tProxyReplicationLink> links;
  EXPECT_EQ(proxy->registerReplicationLink(link), !serivanth);
  EXPECT_EQ(proxy->getReplicationLinks(links, "", true, true), !serivanth);
  EXPECT_EQ(links.size(), serivanth ? 0u : 1u);
  EXPECT_EQ(proxy->updateReplicationLink("r", true, ""), !serivanth);
  EXPECT_EQ(proxy->unregisterReplicationLink("r"), !serivanth);

  std::set<std::string> roles;
  EXPECT_EQ(proxy->getRoleList(roles, 0), !serivanth);

  std::string uuid;
  bool isOwner = false, changed = false;
  zqtest::CapturingLog log;
  EXPECT_EQ(proxy->updateDaemonInfo(uuid, "", "", "", "/", "/", "/", false, isOwner, changed, 0), !serivanth);
  EXPECT_EQ(proxy->syncDaemonInfos("ProxyAdministration", 60), !serivanth);
  EXPECT_EQ(proxy->setDirectoryUrlForProxy(3, 10), !serivanth);

  // The generation tables exist on a generator only.
  std::map<std::string, ProxyDb::GenerationProject> projects;
  EXPECT_EQ(proxy->updateOrCreateGenerationProjectStatus("p", PS_Idle, nullptr, ""), generator);
  EXPECT_TRUE(proxy->getGenerationProjects(projects));
  EXPECT_EQ(projects.size(), generator ? 1u : 0u);
  ProxyDbExtended::BuildPolicy policy;
  EXPECT_EQ(proxy->setBuildPolicy("p", policy), generator);
  EXPECT_EQ(proxy->getBuildPolicy("p", policy), generator);
  EXPECT_EQ(proxy->modifications, generator ? 1 : 0);
  // Refusals by role and failed statements of these operations log nothing.
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
}

PROXYDB_FOR_EVERY_ROLE(ExtendedRoleTest);

// --- Directory address ----------------------------------------------------------------

TEST_F(ExtendedTest, DirectoryAddressFromTheSessionAndItsCache) {
  ASSERT_TRUE(createProxy(DynamicRole));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  std::string url, json;
  uint64_t id = 5;
  // Only the schema's empty, expired row.
  EXPECT_FALSE(proxy->getDirectoryUrlForProxy(url, &id));
  EXPECT_EQ(id, 0u);

  // The Directory's own session writes the row; the proxy's object reads it.
  auto directory = openExtended();
  ASSERT_TRUE(directory);
  proxy->registerCallbacks();
  ASSERT_TRUE(directory->setDirectoryUrlForProxy(42, 10));
  EXPECT_EQ(sql("SELECT directoryurl || ' ' || proxyid FROM \"ProxyAdministration\".\"DirectoryUrl\""),
            "127.0.0.1:7000 42");
  EXPECT_TRUE(zqtest::WaitFor([&] {
    proxy->clearAndUpdateNotificationFlags();
    return proxy->isNotificationFlagSet(zq::proxy::DirectoryUrlAdded);
  }));
  ASSERT_TRUE(proxy->getDirectoryUrlForProxy(url, &id));
  EXPECT_EQ(url, "127.0.0.1:7000");
  EXPECT_EQ(id, 42u);
  ASSERT_TRUE(proxy->getDirectoryInfoJsonForProxy(json));
  EXPECT_EQ(json, "{\"directoryurl\":\"127.0.0.1:7000\",\"proxyid\":42}");
  url.clear();
  EXPECT_TRUE(proxy->getDirectoryUrlForProxy(url, nullptr));
  EXPECT_EQ(url, "127.0.0.1:7000");

  // The same pair again only extends the validity.
  const std::string before = sql("SELECT validuntil FROM \"ProxyAdministration\".\"DirectoryUrl\"");
  ASSERT_TRUE(directory->setDirectoryUrlForProxy(42, 20));
  EXPECT_GT(sql("SELECT validuntil FROM \"ProxyAdministration\".\"DirectoryUrl\""), before);

  // Expired behind the object's back (no notification for an UPDATE): the cache
  // serves until its validity has passed on the object's clock, then reads again.
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"DirectoryUrl\" SET validuntil = now() - interval '1 second'"));
  proxy->clearAndUpdateNotificationFlags();
  EXPECT_TRUE(proxy->getDirectoryUrlForProxy(url, &id));
  zqtest::AdvanceClockForTests(21 * 60 * 1000);
  EXPECT_FALSE(proxy->getDirectoryUrlForProxy(url, &id));
  EXPECT_TRUE(url.empty());
  EXPECT_FALSE(proxy->getDirectoryInfoJsonForProxy(json));
  EXPECT_TRUE(json.empty());

  // A valid row with proxy id 0 is incomplete; clearing removes only the caller's own
  // address.
  ASSERT_TRUE(directory->setDirectoryUrlForProxy(0, 10));
  EXPECT_FALSE(proxy->getDirectoryUrlForProxy(url, &id));
  EXPECT_EQ(url, "127.0.0.1:7000");
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"DirectoryUrl\" SET directoryurl='10.0.0.1:7000'"));
  EXPECT_TRUE(directory->clearDirectoryUrlForProxy());
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"DirectoryUrl\""), "1");
  ASSERT_TRUE(directory->setDirectoryUrlForProxy(7, 10));
  EXPECT_TRUE(directory->clearDirectoryUrlForProxy());
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"DirectoryUrl\""), "0");

  // An id beyond the BIGINT column fails.
  EXPECT_FALSE(directory->setDirectoryUrlForProxy(uint64_t(1) << 63, 10));
}

TEST(DirectoryInfoJsonTest, ReadAndWrite) {
  std::string json;
  ASSERT_TRUE(ProxyDbExtended::DirectoryInfoToJson("::1:7000", 18446744073709551615ull, json));
  std::string url;
  uint64_t id = 0;
  ASSERT_TRUE(ProxyDbExtended::DirectoryInfoFromJson(url, id, json));
  EXPECT_EQ(url, "::1:7000");
  EXPECT_EQ(id, 18446744073709551615ull);
  ASSERT_TRUE(ProxyDbExtended::DirectoryInfoFromJson(url, id, "{\"directoryurl\":12,\"proxyid\":3,\"x\":1}"));
  EXPECT_EQ(url, "12");
  EXPECT_EQ(id, 3u);
  for (const char* refused : {"{}", "{\"directoryurl\":\"h:1\"}", "{\"proxyid\":1}", "not json", "[1,2]"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(ProxyDbExtended::DirectoryInfoFromJson(url, id, refused));
    EXPECT_TRUE(url.empty());
    EXPECT_EQ(id, 0u);
  }
}

TEST(ServiceEventTest, MasksEveryMemberOutsideTheWhitelist) {
  const Map event = {{"type", vkVariant("refresh")},
                     {"projectid", vkVariant("p1")},
                     {"password", vkVariant("secret")},
                     {"credentials", vkVariant(Map{{"login", vkVariant("a")}})},
                     {"proxies", vkVariant(Map{{"deep", vkVariant("kept as is")}})}};
  EXPECT_EQ(ProxyDbExtended::ServiceEventToPrintableString(event),
            "{\"credentials\":\"****\",\"password\":\"****\",\"projectid\":\"p1\",\"proxies\":{\"deep\":\"kept as "
            "is\"},\"type\":\"refresh\"}");
  EXPECT_EQ(ProxyDbExtended::ServiceEventToPrintableString(Map()), "{}");
}

// --- Daemon information ------------------------------------------------------------------

TEST_F(ExtendedTest, TwoDaemonsContendForTheRow) {
  ASSERT_TRUE(createProxy(StaticRole));
  ASSERT_TRUE(exec("DELETE FROM \"ProxyAdministration\".\"DaemonInfo\"; INSERT INTO "
                   "\"ProxyAdministration\".\"DaemonInfo\" (starttick,lasttick,daemonprocessuuid,logerrorlevel) "
                   "VALUES (now(),now(),'old',3)"));
  auto first = openExtended();
  auto second = openExtended();
  ASSERT_TRUE(first && second);
  std::string uuid1, uuid2;
  bool isOwner = false, changed = false;

  // The first heartbeat creates the row and keeps the higher stored level.
  ASSERT_TRUE(first->updateDaemonInfo(uuid1, "7.1", "", "3.2'q", "/files/", "/couchdb/", "/elastic/", false, isOwner,
                                      changed, 1));
  EXPECT_FALSE(uuid1.empty());
  EXPECT_TRUE(isOwner);
  EXPECT_EQ(sql("SELECT daemonprocessuuid || logerrorlevel || couchserverversion || ishttponline || iscouchonline || "
                "daemonversion FROM \"ProxyAdministration\".\"DaemonInfo\""),
            uuid1 + "33.2'qfalsetruedaemon-1.0");

  // The same values and a level not above the stored one change nothing.
  const std::string tick = sql("SELECT lasttick FROM \"ProxyAdministration\".\"DaemonInfo\"");
  ASSERT_TRUE(first->updateDaemonInfo(uuid1, "7.1", "", "3.2'q", "", "", "", false, isOwner, changed, 2));
  EXPECT_TRUE(isOwner);
  EXPECT_FALSE(changed);
  EXPECT_GT(sql("SELECT lasttick FROM \"ProxyAdministration\".\"DaemonInfo\""), tick);
  ASSERT_TRUE(first->updateDaemonInfo(uuid1, "7.1", "", "3.2'q", "", "", "", false, isOwner, changed, 4));
  EXPECT_TRUE(changed);
  ASSERT_TRUE(first->updateDaemonInfo(uuid1, "7.2", "", "", "", "", "", false, isOwner, changed, 0));
  EXPECT_TRUE(changed);
  // An empty version keeps the stored text and turns the flag off.
  EXPECT_EQ(sql("SELECT couchserverversion || iscouchonline || logerrorlevel FROM "
                "\"ProxyAdministration\".\"DaemonInfo\""),
            "3.2'qfalse4");

  // A second process takes the row over; the first learns it on its next heartbeat.
  ASSERT_TRUE(second->updateDaemonInfo(uuid2, "", "", "", "/", "/", "/", false, isOwner, changed, -1));
  EXPECT_NE(uuid1, uuid2);
  EXPECT_EQ(sql("SELECT logerrorlevel FROM \"ProxyAdministration\".\"DaemonInfo\""), "0");
  EXPECT_TRUE(first->updateDaemonInfo(uuid1, "9", "", "", "", "", "", true, isOwner, changed, 5));
  EXPECT_FALSE(isOwner);
  EXPECT_FALSE(changed);
  EXPECT_EQ(sql("SELECT daemonprocessuuid || elasticserverversion FROM \"ProxyAdministration\".\"DaemonInfo\""),
            uuid2);

  // The owner's copy: alive, then stopped.
  ASSERT_TRUE(second->updateDaemonInfo(uuid2, "8.0", "2.4", "3.3", "", "", "", false, isOwner, changed, 2));
  ASSERT_TRUE(first->syncDaemonInfos("ProxyAdministration", 90));
  EXPECT_TRUE(first->isDaemonInfosDaemonOnline());
  EXPECT_TRUE(first->isDaemonInfosHttpOnline() && first->isDaemonInfosCouchOnline() &&
              first->isDaemonInfosElasticOnline());
  EXPECT_EQ(first->getDaemonInfosDaemonVersion(), "daemon-1.0");
  EXPECT_EQ(first->getDaemonInfosElasticVersion(), "8.0");
  EXPECT_EQ(first->getDaemonInfosHttpServerVersion(), "2.4");
  EXPECT_EQ(first->getDaemonInfosCouchVersion(), "3.3");
  EXPECT_EQ(first->getDaemonInfosLogErrorLevel(), 2);
  EXPECT_EQ(first->getCouchConnectionParameters().getUserName(), mParameters.getLogin());
  EXPECT_EQ(first->getCouchConnectionParameters().getPassword(), mParameters.getPassword());
  EXPECT_EQ(first->getCouchConnectionParameters().toDisplayableUrl(),
            "http://" + mParameters.getLogin() + "@127.0.0.1:5984/");
  ASSERT_TRUE(second->updateDaemonInfo(uuid2, "8.0", "2.4", "3.3", "", "", "", true, isOwner, changed, 2));
  EXPECT_TRUE(isOwner);
  ASSERT_TRUE(first->syncDaemonInfos("ProxyAdministration", 90));
  EXPECT_FALSE(first->isDaemonInfosDaemonOnline());

  first->clearDaemonInfos();
  EXPECT_EQ(first->getDaemonInfosCouchVersion(), "");
  EXPECT_FALSE(first->isDaemonInfosHttpOnline());
  EXPECT_EQ(first->getCouchConnectionParameters().getUserName(), "");
  EXPECT_EQ(first->getCouchConnectionParameters().getEncodedPath(), "/");
  EXPECT_EQ(first->getHttpConnectionParameters().getEncodedPath(), "/");

  // A table without the 13 columns fails and leaves the copy cleared.
  ASSERT_TRUE(exec("CREATE SCHEMA \"Other\"; CREATE TABLE \"Other\".\"DaemonInfo\" (keyid integer, lasttick "
                   "timestamp)"));
  EXPECT_FALSE(first->syncDaemonInfos("Other", 90));
  EXPECT_EQ(first->getDaemonInfosDaemonVersion(), "");
}

// --- Sources ----------------------------------------------------------------------------

TEST_F(ExtendedTest, SourcesRoundTripThroughTheCipheredColumn) {
  ASSERT_TRUE(createProxy(DynamicRole));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  tProxySourceExtended asset = Source("::1", 5433, "p2", "pw'$$\"2");
  asset.dbKind = AssetAndProjectDb;
  const std::vector<tProxySourceExtended> sources = {Source("zeta.example", 5432, "p1", "pass-1"), asset,
                                                     Source("10.0.0.2", 6000, "p1", "")};
  ASSERT_TRUE(proxy->setSourceList(sources, 30));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"Sources\" WHERE directoryid=" + Q(mDirectoryId) +
                " AND position(convert_to('pass-1','UTF8') in pgpwdciphered) = 0"),
            "3");

  std::vector<tProxySourceExtended> read;
  ASSERT_TRUE(proxy->getSourceList(read));
  ASSERT_EQ(read.size(), 3u);
  // Ordered by host, then port.
  EXPECT_EQ(read[0].pgConnectionParameters.getHost(), "10.0.0.2");
  EXPECT_EQ(read[1].pgConnectionParameters.getHost(), "::1");
  EXPECT_EQ(read[2].pgConnectionParameters.getHost(), "zeta.example");
  const tProxySourceExtended& v6 = read[1];
  EXPECT_EQ(v6.pgConnectionParameters.getPassword(), "pw'$$\"2");
  EXPECT_EQ(v6.pgConnectionParameters.getPort(), 5433);
  EXPECT_EQ(v6.directoryId, mDirectoryId);
  EXPECT_EQ(v6.dbKind, AssetAndProjectDb);
  EXPECT_TRUE(v6.isInValidity);
  EXPECT_FALSE(v6.isSourceValid);
  EXPECT_EQ(v6.fileServerUrl.toEncodedUrl(), "https://[::1]:8443/files/");
  EXPECT_EQ(v6.couchConnectionParameters.toEncodedUrl(), "https://[::1]:5984/couchdb/");
  EXPECT_EQ(v6.esConnectionParameters.toEncodedUrl(), "https://[::1]:9200/elastic/");
  EXPECT_EQ(read[2].pgConnectionParameters.getPassword(), "pass-1");
  EXPECT_EQ(read[2].pgConnectionParameters.getLogin(), "login'p1");
  EXPECT_EQ(read[2].dbKind, SingleDb);
  EXPECT_EQ(read[2].couchConnectionParameters.getHost(), "zeta.example");
  EXPECT_EQ(read[0].pgConnectionParameters.getPassword(), "");

  // Marking valid; a source that matches no row changes nothing.
  tProxySourceExtended mark = read[2];
  mark.isSourceValid = true;
  EXPECT_TRUE(proxy->setSourceValid(mark));
  mark.projectId = "none";
  EXPECT_TRUE(proxy->setSourceValid(mark));
  ASSERT_TRUE(proxy->getSourceList(read));
  EXPECT_TRUE(read[2].isSourceValid);

  // Expired rows are listed, out of validity.
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Sources\" SET validuntil = now() - interval '1 minute'"));
  ASSERT_TRUE(proxy->getSourceList(read));
  EXPECT_FALSE(read[0].isInValidity);

  // 32-bit ports are cut to the 16 bits of the URL types.
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Sources\" SET couchport=70000"));
  ASSERT_TRUE(proxy->getSourceList(read));
  EXPECT_EQ(read[0].couchConnectionParameters.getPort(), 70000 - 65536);

  // Another key phrase reads the passwords as empty and keeps the rows.
  usePhrases(RandomHex(32));
  ASSERT_TRUE(proxy->getSourceList(read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].pgConnectionParameters.getPassword(), "");
}

TEST_F(ExtendedTest, SourceListIsReplacedWhollyOrNotAtAll) {
  ASSERT_TRUE(createProxy(DynamicRole));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->setSourceList({Source("a", 1, "p", "x")}, 30));
  {
    // The unique constraint refuses the second row: the first list stays.
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->setSourceList({Source("b", 1, "p", "x"), Source("b", 1, "p", "y")}, 30));
    EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Fail to refresh source list "));
  }
  EXPECT_EQ(sql("SELECT string_agg(url, ',') FROM \"ProxyAdministration\".\"Sources\""), "a");
  {
    // Without a key phrase nothing is written.
    ciphertest::ScopedEnv none("KESTRUNE_SECRETS_FILE", mSecrets.path() + "/none.conf");
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->setSourceList({Source("c", 1, "p", "x")}, 30));
    EXPECT_TRUE(log.has(vk::vkLogCritical, "Invalid cipher phrase"));
  }
  EXPECT_EQ(sql("SELECT string_agg(url, ',') FROM \"ProxyAdministration\".\"Sources\""), "a");
  // The connection serves the next call; an empty list empties the table.
  EXPECT_TRUE(proxy->setSourceList({}, 30));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"Sources\""), "0");
}

// --- Replication links --------------------------------------------------------------------

TEST_F(ExtendedTest, ReplicationLinks) {
  ASSERT_TRUE(createProxy(DynamicRole));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  tProxyReplicationLink link;
  link.replicationId = "rep-1";
  link.couchDbName = "db_a";
  link.projectId = "p1";
  link.url = vk::Url("https://user:s3cr%27t@source.example:6984/couchdb");
  link.sourceDescriptor = "src";
  ASSERT_TRUE(proxy->registerReplicationLink(link));
  tProxyReplicationLink asset = link;
  asset.replicationId = "rep-2";
  asset.couchDbName = "db_b";
  asset.isAssetDb = true;
  asset.isPull = false;
  ASSERT_TRUE(proxy->registerReplicationLink(asset));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"ReplicationLink\" WHERE "
                "position(convert_to('s3cr','UTF8') in urlciphered) = 0"),
            "2");

  std::vector<tProxyReplicationLink> links;
  EXPECT_FALSE(proxy->getReplicationLinks(links, "", false, false));
  ASSERT_TRUE(proxy->getReplicationLinks(links, "", true, true));
  EXPECT_EQ(links.size(), 2u);
  ASSERT_TRUE(proxy->getReplicationLinks(links, "", false, true));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].replicationId, "rep-1");
  EXPECT_EQ(links[0].url.toEncodedUrl(), "https://user:s3cr%27t@source.example:6984/couchdb");
  EXPECT_EQ(links[0].url.getPassword(), "s3cr't");
  EXPECT_TRUE(links[0].isPull);
  ASSERT_TRUE(proxy->getReplicationLinks(links, "db_b", true, true));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].isAssetDb);
  EXPECT_FALSE(links[0].isPull);
  ASSERT_TRUE(proxy->getReplicationLinks(links, "db_b", false, true));
  EXPECT_TRUE(links.empty());

  // Update, then replace: one row with the new values and an empty error.
  ASSERT_TRUE(proxy->updateReplicationLink("rep-1", true, "stalled"));
  EXPECT_TRUE(proxy->updateReplicationLink("none", true, "x"));
  link.couchDbName = "db_c";
  ASSERT_TRUE(proxy->registerReplicationLink(link));
  EXPECT_EQ(sql("SELECT couchdbname || '|' || replicationerror || '|' || isdocavailable FROM "
                "\"ProxyAdministration\".\"ReplicationLink\" WHERE replicationid='rep-1'"),
            "db_c||false");

  // A refused insert keeps the earlier row of that id, and the connection serves on.
  tProxyReplicationLink broken = link;
  broken.projectId = "";
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->registerReplicationLink(broken));
    EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Fail to regiter replication link rep-1 error was "));
  }
  EXPECT_EQ(sql("SELECT couchdbname FROM \"ProxyAdministration\".\"ReplicationLink\" WHERE replicationid='rep-1'"),
            "db_c");
  // Under another key phrase the URL does not decipher and comes back empty.
  usePhrases(RandomHex(32));
  ASSERT_TRUE(proxy->getReplicationLinks(links, "db_c", true, true));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_FALSE(links[0].url.isValid());

  EXPECT_TRUE(proxy->unregisterReplicationLink("rep-1"));
  EXPECT_TRUE(proxy->unregisterReplicationLink("rep-1"));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"ReplicationLink\""), "1");
}

// --- Generation ------------------------------------------------------------------------------

TEST(BuildPolicyTest, Json) {
  ProxyDbExtended::BuildPolicy policy;
  EXPECT_EQ(policy.toJson(), "{\"buildrequested\":false,\"forcebuild\":false}");
  policy.buildRequested = true;
  EXPECT_EQ(policy.toJson(), "{\"buildrequested\":true,\"forcebuild\":false}");
  struct Case {
    const char* json;
    bool requested, force;
  };
  const Case cases[] = {{"{\"buildrequested\":true,\"forcebuild\":true}", true, true},
                        {"{\"forcebuild\":1}", false, true},
                        {"{\"forcebuild\":\"true\",\"buildrequested\":\"no\"}", false, true},
                        {"", false, false},
                        {"not json", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    policy.fromJson(c.json);
    EXPECT_EQ(policy.buildRequested, c.requested);
    EXPECT_EQ(policy.forceBuild, c.force);
  }
}

TEST_F(ExtendedTest, GenerationProjectsResultsPoliciesAndPackStatus) {
  ASSERT_TRUE(createProxy(GeneratorRole));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  const std::string properties = "{\"name\":\"it's $$ and $zq$\"}";
  ASSERT_TRUE(proxy->updateOrCreateGenerationProjectStatus("p'1", PS_Idle, &properties, "c3RhdHVz"));
  ASSERT_TRUE(proxy->updateOrCreateGenerationProjectStatus("p'1", PS_LockBuilding, nullptr, "bmV3"));
  ASSERT_TRUE(proxy->updateOrCreateGenerationProjectStatus("p2", PS_Idle, nullptr, ""));
  EXPECT_EQ(proxy->modifications, 3);
  ASSERT_TRUE(proxy->addBuildResultEntry("p'1", "b1", "build", "s", "2020-01-02", 3, "late"));
  ASSERT_TRUE(proxy->addBuildResultEntry("p'1", "b2", "build", "s", "2020-01-01", 4, "early"));
  ASSERT_TRUE(proxy->addBuildResultEntry("p'1", "b3", "build", "s", "2020-01-03", 0, "fine"));

  std::map<std::string, ProxyDb::GenerationProject> projects;
  ASSERT_TRUE(proxy->getGenerationProjects(projects));
  ASSERT_EQ(projects.size(), 2u);
  const ProxyDb::GenerationProject& p1 = projects.at("p'1");
  EXPECT_EQ(p1.status, PS_LockBuilding);
  EXPECT_EQ(p1.projectProperties, properties);
  EXPECT_EQ(p1.projectStatusJsonB64, "bmV3");
  EXPECT_EQ(p1.lastBuildError, "3 : late");
  EXPECT_EQ(p1.statusChangeTimestamp.size(), 19u);
  EXPECT_EQ(p1.statusChangeTimestamp[10], 'T');
  EXPECT_TRUE(p1.isBuildable && p1.needRebuild);
  EXPECT_EQ(projects.at("p2").lastBuildError, "");
  ASSERT_TRUE(proxy->ignoreBuildResults("p'1"));
  ASSERT_TRUE(proxy->getGenerationProjects(projects));
  EXPECT_EQ(projects.at("p'1").lastBuildError, "");

  ProxyDbExtended::BuildPolicy policy;
  policy.forceBuild = true;
  EXPECT_TRUE(proxy->setBuildPolicy("p'1", policy));
  EXPECT_FALSE(proxy->setBuildPolicy("none", policy));
  ProxyDbExtended::BuildPolicy read;
  EXPECT_TRUE(proxy->getBuildPolicy("p'1", read));
  EXPECT_TRUE(read.forceBuild);
  EXPECT_FALSE(read.buildRequested);
  EXPECT_FALSE(proxy->getBuildPolicy("none", read));
  EXPECT_FALSE(read.forceBuild);

  ASSERT_TRUE(exec("INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid, projectid) VALUES ('b1','p')"));
  EXPECT_TRUE(proxy->setBuildPackStatus("b1", BuildPackStatus(7)));
  EXPECT_EQ(sql("SELECT packstatus FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid='b1'"), "7");
  EXPECT_EQ(proxy->modifications, 4);
  EXPECT_FALSE(proxy->setBuildPackStatus("none", BuildPackStatus(7)));
  EXPECT_EQ(proxy->modifications, 4);

  ASSERT_TRUE(proxy->deleteGenerationProjectStatus("p'1"));
  ASSERT_TRUE(proxy->deleteGenerationProjectStatus("p'1"));
  EXPECT_EQ(proxy->modifications, 6);
  ASSERT_TRUE(proxy->getGenerationProjects(projects));
  EXPECT_EQ(projects.count("p'1"), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM \"GenerationAdministration\".\"BuildResult\""), "3");
}

TEST_F(ExtendedTest, GenerationOutsideAGenerator) {
  ASSERT_TRUE(createProxy(StaticRole));
  auto proxy = openExtended();
  ASSERT_TRUE(proxy);
  std::map<std::string, ProxyDb::GenerationProject> projects = {{"x", ProxyDb::GenerationProject()}};
  EXPECT_TRUE(proxy->getGenerationProjects(projects));
  EXPECT_TRUE(projects.empty());
  ProxyDbExtended::BuildPolicy policy;
  EXPECT_FALSE(proxy->setBuildPolicy("p", policy));
  // No "GenerationAdministration" schema: the statements fail, no hook.
  EXPECT_FALSE(proxy->updateOrCreateGenerationProjectStatus("p", PS_Idle, nullptr, ""));
  EXPECT_FALSE(proxy->deleteGenerationProjectStatus("p"));
  zqtest::CapturingLog log;
  EXPECT_FALSE(proxy->addBuildResultEntry("p", "b", "o", "", "", 1, ""));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Fail to register entry in BuildResult table "));
  EXPECT_EQ(proxy->modifications, 0);
  // Only a dynamic proxy marks sources.
  EXPECT_FALSE(proxy->setSourceValid(Source("a", 1, "p", "")));
}

}  // namespace
}  // namespace extendedtest
