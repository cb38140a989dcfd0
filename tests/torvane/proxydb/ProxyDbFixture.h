#pragma once

// Every ProxyDb test works on the fixed database "MorvantaProxy" (RESOURCE_LOCK
// MorvantaProxy): each test starts without it and drops it at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "common/WaitFor.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "torvane/proxydb/ProxyDb.h"
#include "vkpg/vkPostgreQuoting.h"

namespace proxydbtest {

using zq::proxy::ProxyDb;
using zq::proxy::ProxyRole;

constexpr const char* kProxyDb = "MorvantaProxy";

struct RoleFlags {
  ProxyRole role;
  bool generator;
  bool isStatic;
  bool serivanth;
  const char* name;
};

inline const RoleFlags& FlagsOf(ProxyRole role) {
  static const RoleFlags kRoles[] = {
      {zq::proxy::DynamicRole, false, false, false, "Dynamic"},
      {zq::proxy::StaticRole, false, true, false, "Static"},
      {zq::proxy::GeneratorRole, true, true, false, "Generator"},
      {zq::proxy::SerivanthRole, false, true, true, "Serivanth"},
  };
  for (const RoleFlags& flags : kRoles)
    if (flags.role == role) return flags;
  static const RoleFlags kNone = {zq::proxy::NoRole, false, false, false, "None"};
  return kNone;
}

inline std::string RoleName(const ::testing::TestParamInfo<ProxyRole>& info) { return FlagsOf(info.param).name; }

class ProxyDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    mKnife.dropPgDb(zqtest::PgParameters(kProxyDb));
    ASSERT_FALSE(zqtest::PgDatabaseExists(kProxyDb));
    // The session's name in pg_stat_activity, to count this test's connections.
    mParameters = zqtest::PgParameters("postgres");
    mParameters.setApplicationName(zqtest::UniqueName("proxydb"));
  }
  void TearDown() override { mKnife.dropPgDb(zqtest::PgParameters(kProxyDb)); }

  bool createProxy(ProxyRole role, const std::map<std::string, std::string>& settings = {}) {
    const RoleFlags& flags = FlagsOf(role);
    return mKnife.createProxyAdministrationDb(zqtest::PgParameters(kProxyDb), flags.generator, flags.isStatic,
                                              flags.serivanth, settings);
  }

  // An open ProxyDb with its own connection (null when it did not open).
  std::unique_ptr<ProxyDb> openProxy() {
    auto proxy = std::make_unique<ProxyDb>(mParameters, ProxyDb::AllProxies());
    if (!proxy->openProxyConnection()) return nullptr;
    return proxy;
  }

  static std::string sql(const std::string& text) { return zqtest::PgScalar(kProxyDb, text); }
  static bool exec(const std::string& text) { return zqtest::PgExec(kProxyDb, text); }

  // Sessions this test's ProxyDb objects hold; a closed session leaves the server's
  // list a moment after the client has gone, so wait for the expected count.
  int sessions(int expected) const {
    int count = -1;
    zqtest::WaitFor(
        [&] {
          const std::string text =
              zqtest::PgScalar("postgres", "SELECT count(*) FROM pg_stat_activity WHERE application_name=" +
                                               vkPgDb::ToQuottedAndEscapedString(mParameters.getApplicationName()));
          count = text.empty() || text[0] == '<' ? -1 : std::atoi(text.c_str());
          return count == expected;
        },
        2000);
    return count;
  }

  zq::deployment::ServersSwissKnife mKnife;
  vkPgDb::vkPostgreConnectionParameters mParameters;
};

// A ProxyDb that counts the calls of its modification hook.
class CountingProxyDb : public zq::proxy::ProxyDb {
 public:
  using zq::proxy::ProxyDb::ProxyDb;
  void onModification() override { ++modifications; }
  int modifications = 0;
};

// The same test for each of the four roles.
class ProxyDbRoleTest : public ProxyDbTest, public ::testing::WithParamInterface<ProxyRole> {};

#define PROXYDB_FOR_EVERY_ROLE(Suite)                                                                       \
  INSTANTIATE_TEST_SUITE_P(EveryRole, Suite,                                                                \
                           ::testing::Values(zq::proxy::DynamicRole, zq::proxy::StaticRole,                 \
                                             zq::proxy::GeneratorRole, zq::proxy::SerivanthRole),           \
                           ::proxydbtest::RoleName)

}  // namespace proxydbtest
