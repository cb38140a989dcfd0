// A value holding a NUL, cut at it, would name another build, another login or a
// shorter setting. Every such call must fail and leave the database as it was.
#include <gtest/gtest.h>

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
using Container = ProxyDb::BuildStatusContainer;

std::string Q(const std::string& text) { return vkPgDb::ToQuottedAndEscapedString(text); }

std::string WithNul(const std::string& text) { return text + std::string(1, '\0') + "tail"; }

class NulValuesTest : public ProxyDbTest {
 protected:
  std::unique_ptr<CountingProxyDb> open(ProxyRole role) {
    if (!createProxy(role, {{"setting", "stored"}})) return nullptr;
    auto proxy = std::make_unique<CountingProxyDb>(mParameters, ProxyDb::AllProxies());
    if (!proxy->openProxyConnection() || proxy->getProxyRole() != role) return nullptr;
    return proxy;
  }
  static std::string buildColumn(const std::string& id, const std::string& column) {
    return sql("SELECT " + column + " FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" + Q(id));
  }
  static std::string logins(const std::string& id) {
    return sql("SELECT string_agg(login, ',' ORDER BY login) FROM \"ProxyAdministration\".\"BuildCredentials\" "
               "WHERE dbnameorbuildid=" + Q(id));
  }
};

// The build id, the key of the row, placed in statement text.
TEST_F(NulValuesTest, ABuildIdHoldingANulAddressesNoOtherBuild) {
  std::unique_ptr<CountingProxyDb> proxy = open(StaticRole);
  ASSERT_TRUE(proxy);
  const std::string victim = "{" + zqtest::UniqueName("victim") + "}";
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(victim, "kept", "", BuildTypeNone));
  ASSERT_TRUE(proxy->updateBuildStatus(victim, BS_Restoring, "log", ""));
  proxy->modifications = 0;

  EXPECT_FALSE(proxy->dropBuildStatus(WithNul(victim), true));
  EXPECT_FALSE(proxy->createOrReplaceBuildStatus(WithNul(victim), "replaced", "", BuildTypeNone));
  EXPECT_FALSE(proxy->updateBuildStatus(WithNul(victim), BS_DbMissing, "changed", ""));
  BuildType type = BuildTypePublic;
  EXPECT_FALSE(proxy->hasBuildStatus(WithNul(victim), type));

  EXPECT_EQ(buildColumn(victim, "projectid || ' ' || status || ' ' || errorlog"),
            "kept " + std::to_string(BS_Restoring) + " log");
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"Builds\""), "1");
  EXPECT_EQ(proxy->modifications, 0);
}

// Values stored through statement text: none is stored cut short, and the text they
// are part of does nothing at all.
TEST_F(NulValuesTest, AValueHoldingANulIsNeverStoredCutShort) {
  std::unique_ptr<CountingProxyDb> proxy = open(StaticRole);
  ASSERT_TRUE(proxy);
  const std::string id = "{" + zqtest::UniqueName("build") + "}";
  EXPECT_FALSE(proxy->createOrReplaceBuildStatus(id, WithNul("project"), "", BuildTypeNone));
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"Builds\""), "0");

  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(id, "project", "", BuildTypeNone));
  EXPECT_FALSE(proxy->updateBuildsStatusOfProject(WithNul("project"), BS_DbMissing, BS_Unknown, "changed"));
  EXPECT_EQ(buildColumn(id, "status || ' ' || errorlog"), "0 ");

  // The deletion of the old setting runs in the same text as the insertion: it
  // fails with it, and the stored value stays.
  zqtest::CapturingLog log;
  EXPECT_FALSE(mKnife.updateProxyAdministrationDb(zqtest::PgParameters(kProxyDb), {{"setting", WithNul("cut")}}));
  EXPECT_EQ(proxy->getSettings(), (std::map<std::string, std::string>{{"setting", "stored"}}));
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"Sql error : ERROR:  invalid byte sequence for encoding \"UTF8\": 0x00"});
}

// The login filter of the build list, and the logins of the parameterised
// credential statements.
TEST_F(NulValuesTest, ALoginHoldingANulReachesNobodysCredentials) {
  std::unique_ptr<CountingProxyDb> proxy = open(SerivanthRole);
  ASSERT_TRUE(proxy);
  const std::string id = "{" + zqtest::UniqueName("shared") + "}";
  ASSERT_TRUE(proxy->createOrReplaceBuildStatus(id, "P", "", BuildTypeCredentials));
  ASSERT_TRUE(exec("SELECT \"ProxyAdministration\".add_credentials(" + Q(id) + ", 'alice', 1000, '\\xa1', '\\x5a');"
                   "SELECT \"ProxyAdministration\".add_credentials(" + Q(id) + ", 'bob', 2000, '\\xb2', '\\x5b');"));
  std::vector<Container> builds;
  ASSERT_TRUE(proxy->getBuildStatus(builds, false, "", false, "", "alice"));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].expTime, 1000);
  proxy->modifications = 0;

  EXPECT_FALSE(proxy->getBuildStatus(builds, false, "", false, "", WithNul("alice")));
  EXPECT_TRUE(builds.empty());
  bool noneLeft = true;
  EXPECT_FALSE(proxy->removeCredential(id, WithNul("alice"), noneLeft));
  EXPECT_FALSE(proxy->updateCredential(id, WithNul("alice"), 5000));
  EXPECT_FALSE(proxy->removeUser(WithNul("bob")));
  std::vector<std::string> ids;
  EXPECT_FALSE(proxy->testCredentials(WithNul("alice"), "pw", ids));
  EXPECT_TRUE(ids.empty());

  EXPECT_EQ(logins(id), "alice,bob");
  EXPECT_EQ(sql("SELECT string_agg(exptime::text, ',' ORDER BY login) FROM \"ProxyAdministration\".\"BuildCredentials\""),
            "1000,2000");
  EXPECT_EQ(proxy->modifications, 0);
}

}  // namespace
}  // namespace proxydbtest
