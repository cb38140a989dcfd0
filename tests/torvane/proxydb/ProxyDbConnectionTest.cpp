/*
 * Checks how a ProxyDb opens, reports its role and closes, both on a connection of its own and on
 * one locked from a vkPostgreConnectionPool. The role follows the connection: NoRole before an
 * open, the stored role after a successful one, NoRole again after closeProxyConnection(). Tests
 * that need a database create it first and then build the ProxyDb from mParameters; the failure
 * test creates none. A CapturingLog is set up just before the calls under test, so its entries
 * belong to them.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/CapturingLog.h"
#include "ProxyDbFixture.h"
#include "vkpg/vkPostgreConnectionPool.h"
#include "vksystem/vkStringUtils.h"

namespace proxydbtest {
namespace {

using namespace zq::proxy;

TEST(ProxyDbConstruction, ForcesTheDatabaseNameAndKeepsEverythingElse) {
  vkPgDb::vkPostgreConnectionParameters given;
  given.setDatabaseName("postgres");
  given.setLogin("someone");
  given.setPassword("secret");
  given.setHost("db.example");
  given.setPort(6543);
  given.setApplicationName("app");
  given.setConnectTimeoutSeconds(7);
  ProxyDb proxy(given, ProxyDb::MorvantaProxies());

  // Copied from given and changed in the name alone, so losing any other setting that operator==
  // compares fails the test.
  vkPgDb::vkPostgreConnectionParameters expected = given;
  expected.setDatabaseName("MorvantaProxy");
  EXPECT_TRUE(proxy.getConnectionParameters() == expected);
  // The override must land in the object's own parameters, not in the caller's.
  EXPECT_EQ(given.getDatabaseName(), "postgres");
  EXPECT_FALSE(proxy.isConnectionOpen());
  EXPECT_EQ(proxy.getProxyRole(), NoRole);
  // Closing a closed object changes nothing.
  proxy.closeProxyConnection();
  EXPECT_FALSE(proxy.openProxyConnectionImpl());
  EXPECT_EQ(proxy.getProxyRole(), NoRole);
}

// Vector equality also compares order, so {2, 1, 6} would fail. AllProxies() is the Morvanta list
// followed by the Serivanth role.
TEST(ProxyDbConstruction, RoleListsInTheirOrder) {
  EXPECT_EQ(ProxyDb::SerivanthProxy(), (std::vector<ProxyRole>{10}));
  EXPECT_EQ(ProxyDb::MorvantaProxies(), (std::vector<ProxyRole>{1, 2, 6}));
  EXPECT_EQ(ProxyDb::AllProxies(), (std::vector<ProxyRole>{1, 2, 6, 10}));
}

TEST_P(ProxyDbRoleTest, OpenReadsTheRoleOnOwnAndPooledConnections) {
  const ProxyRole expected = GetParam();
  ASSERT_TRUE(createProxy(expected));
  zqtest::CapturingLog log;
  {
    // The same role list is passed for every parameter, so the role reported below cannot come
    // from the constructor's arguments.
    ProxyDb proxy(mParameters, ProxyDb::AllProxies());
    ASSERT_TRUE(proxy.openProxyConnection(nullptr, nullptr, nullptr));
    EXPECT_TRUE(proxy.isConnectionOpen());
    EXPECT_EQ(proxy.getProxyRole(), expected);
    proxy.closeProxyConnection();
    EXPECT_FALSE(proxy.isConnectionOpen());
    EXPECT_EQ(proxy.getProxyRole(), NoRole);
  }
  {
    vkPgDb::vkPostgreConnectionPool pool;
    ProxyDb proxy(mParameters, ProxyDb::AllProxies());
    bool locked = false;
    ASSERT_TRUE(proxy.openProxyConnection(pool, nullptr, &locked));
    EXPECT_TRUE(locked);
    EXPECT_EQ(proxy.getProxyRole(), expected);
    // The only connection is in use, so none is idle; closing hands it back, which raises the
    // count to 1.
    EXPECT_EQ(pool.getIdleCount(), 0u);
    proxy.closeProxyConnection();
    EXPECT_EQ(pool.getIdleCount(), 1u);
    EXPECT_EQ(proxy.getProxyRole(), NoRole);
  }
  EXPECT_TRUE(log.entries().empty());
}
PROXYDB_FOR_EVERY_ROLE(ProxyDbRoleTest);

// getProxyRole() failing, or missing altogether, still gives an open object.
TEST_F(ProxyDbTest, ARoleThatCannotBeReadOpensWithNoRole) {
  struct Case {
    const char* name;
    const char* breakIt;  // run on a static proxy's database; null: a database without the schema
  };
  // No row to read, a code outside AllProxies() (3 is not among 1, 2, 6 and 10), and no table at
  // all.
  const Case cases[] = {
      {"empty ProxyType", "DELETE FROM \"ProxyAdministration\".\"ProxyType\""},
      {"unknown code", "UPDATE \"ProxyAdministration\".\"ProxyType\" SET proxyrole=3"},
      {"no schema", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.breakIt) {
      ASSERT_TRUE(createProxy(StaticRole));
      ASSERT_TRUE(exec(c.breakIt));
    } else {
      ASSERT_TRUE(mKnife.createPgDb(zqtest::PgParameters(kProxyDb)));
    }
    zqtest::CapturingLog log;
    ProxyDb proxy(mParameters, ProxyDb::AllProxies());
    EXPECT_TRUE(proxy.openProxyConnection());
    EXPECT_TRUE(proxy.isConnectionOpen());
    EXPECT_EQ(proxy.getProxyRole(), NoRole);
    EXPECT_TRUE(log.entries().empty());
    proxy.closeProxyConnection();
    // The next round creates the database again. The close above comes first because PostgreSQL
    // refuses a plain DROP DATABASE while sessions are connected.
    ASSERT_TRUE(mKnife.dropPgDb(zqtest::PgParameters(kProxyDb)));
  }
}

TEST_F(ProxyDbTest, AFailedOpenReportsHostPortAndError) {
  // No "MorvantaProxy" exists.
  const std::string prefix = "ProxyDb " + zqtest::Pg().host + ":" + vk::vkStringUtils::fromInt(zqtest::Pg().port, 1) + " ";
  ProxyDb proxy(mParameters, ProxyDb::AllProxies());
  std::string error;
  {
    zqtest::CapturingLog log;
    // Both flags start as true, so finding false proves that the failed open wrote them.
    bool library = true;
    bool opened = true;
    EXPECT_FALSE(proxy.openProxyConnection(&library, &opened, &error));
    EXPECT_FALSE(library);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(proxy.isConnectionOpen());
    EXPECT_TRUE(log.entries().empty());
    // rfind() from position 0 can match only at the start, so 0 means "begins with prefix" and
    // anything else gives npos.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_NE(error.find("MorvantaProxy"), std::string::npos) << error;
  }
  {
    zqtest::CapturingLog log;
    // With no error string passed, the same text goes to the log as one critical line; with one,
    // the log stayed empty.
    EXPECT_FALSE(proxy.openProxyConnection());
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{error});
  }
  {
    zqtest::CapturingLog log;
    vkPgDb::vkPostgreConnectionPool pool;
    bool locked = true;
    EXPECT_FALSE(proxy.openProxyConnection(pool, nullptr, &locked));
    EXPECT_FALSE(locked);
    EXPECT_FALSE(proxy.isConnectionOpen());
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind(prefix, 0), 0u) << critical[0];
    // Something must follow the prefix, so a line with host and port but no reason fails.
    EXPECT_GT(critical[0].size(), prefix.size());
  }
}

TEST_F(ProxyDbTest, OpeningAgainReleasesTheFirstConnection) {
  ASSERT_TRUE(createProxy(DynamicRole));
  {
    ProxyDb proxy(mParameters, ProxyDb::AllProxies());
    ASSERT_TRUE(proxy.openProxyConnection());
    // No close in between: the second open itself has to let go of the first connection, or two
    // sessions would be counted.
    ASSERT_TRUE(proxy.openProxyConnection());
    EXPECT_EQ(sessions(1), 1);
    EXPECT_EQ(proxy.getProxyRole(), DynamicRole);
  }
  EXPECT_EQ(sessions(0), 0);  // the destructor closed it

  // Declared outside the block so that it outlives the proxy and can be asked for its idle count
  // after the destructor has run.
  vkPgDb::vkPostgreConnectionPool pool;
  {
    ProxyDb proxy(mParameters, ProxyDb::AllProxies());
    ASSERT_TRUE(proxy.openProxyConnection(pool));
    ASSERT_TRUE(proxy.openProxyConnection(pool));
    // The first went back to the pool before the second was locked, so it came again.
    EXPECT_EQ(pool.getIdleCount(), 0u);
    EXPECT_EQ(sessions(1), 1);
  }
  EXPECT_EQ(pool.getIdleCount(), 1u);  // handed back by the destructor
}

}  // namespace
}  // namespace proxydbtest
