#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ExtendedFixture.h"
#include "common/CapturingLog.h"
#include "common/WaitFor.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreConnectionPool.h"
#include "vkpg/vkPostgreStatement.h"

namespace extendedtest {
namespace {

using namespace zq::proxy;

std::string Q(const std::string& text) { return vkPgDb::ToQuottedAndEscapedString(text); }
std::string I(const std::string& name) { return vkPgDb::QuotedIdentifier(name); }

// A build database as the post-restore script leaves it: named by a build id in
// braces, with a comment and its build role; and the roles the test made, dropped at
// the end (roles belong to the whole cluster).
class RolesTest : public ExtendedTest {
 protected:
  void SetUp() override {
    ExtendedTest::SetUp();
    ASSERT_TRUE(createProxy(DynamicRole));
    mBuildDb = "{" + zqtest::UniqueName("build") + "}";
    ASSERT_TRUE(zqtest::PgExec("postgres", "CREATE DATABASE " + I(mBuildDb)));
    ASSERT_TRUE(zqtest::PgExec("postgres", "COMMENT ON DATABASE " + I(mBuildDb) + " IS '{}'"));
    ASSERT_TRUE(zqtest::PgExec("postgres", "CREATE ROLE " + I("build_usr_" + mBuildDb) + " NOLOGIN"));
    mProxy = openExtended();
    ASSERT_TRUE(mProxy);
  }
  void TearDown() override {
    mProxy.reset();
    for (const std::string& role : mRoles) zqtest::PgExec("postgres", "DROP ROLE IF EXISTS " + I(role));
    zqtest::PgExec("postgres", "DROP DATABASE IF EXISTS " + I(mBuildDb) + " WITH (FORCE)");
    zqtest::PgExec("postgres", "DROP ROLE IF EXISTS " + I("build_usr_" + mBuildDb));
    zqtest::PgExec("postgres", "DROP ROLE IF EXISTS " + I(ProxyDbExtended::GetDirectoryRootRoleName(mDirectoryId)));
    ExtendedTest::TearDown();
  }

  bool createRole(const std::string& userKey, const std::string& role, const std::string& password,
                  uint32_t minutes, std::string& uuid) {
    mRoles.insert(role);
    return ProxyDbExtended::CreateRole(mPool, zqtest::PgParameters("postgres"), userKey, role, password, mBuildDb,
                                       mDirectoryId, minutes, uuid);
  }

  // What the role sees in the build database after logging in with the password;
  // "<refused>" when it cannot log in.
  std::string loginAndRead(const std::string& role, const std::string& password, const std::string& sqlText) {
    vkPgDb::vkPostgreConnectionParameters parameters = zqtest::PgParameters(mBuildDb);
    parameters.setLogin(role);
    parameters.setPassword(password);
    vkPgDb::vkPostgreConnection connection(parameters);
    if (!connection.open()) return "<refused>";
    const vkPgDb::vkPostgreStatementResult run = vkPgDb::ExecStatement(connection, sqlText);
    return run && run.rows.getRowCount() == 1 ? run.rows.getValueAsText(0, 0) : "<error: " + run.error + ">";
  }

  std::string buildSql(const std::string& text) { return zqtest::PgScalar(mBuildDb, text); }

  std::string mBuildDb;
  std::set<std::string> mRoles;
  vkPgDb::vkPostgreConnectionPool mPool;
  std::unique_ptr<CountingExtended> mProxy;
};

TEST_F(RolesTest, LoginRoleWithItsSchemaUntilRevoked) {
  // Names and passwords that would end a $$ or $zq$ body or a literal.
  const std::string role = zqtest::UniqueName("u") + "$$\"'$zq$";
  const std::string password = "pa$$'\"$zq$ word";
  std::string uuid;
  ASSERT_TRUE(createRole("key1", role, password, 10, uuid));
  ASSERT_EQ(uuid.size(), 38u);
  const std::string schema = "UserData_" + uuid;
  EXPECT_EQ(loginAndRead(role, password,
                         "SELECT current_user || ' ' || has_schema_privilege(" + Q(schema) + ", 'CREATE')::text"),
            role + " true");
  EXPECT_EQ(loginAndRead(role, "wrong", "SELECT 1"), "<refused>");
  // The catalog holds a verifier, never the password.
  EXPECT_EQ(zqtest::PgScalar("postgres", "SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname=" + Q(role)),
            "SCRAM-SHA-256$");
  EXPECT_EQ(buildSql("SELECT obj_description(oid, 'pg_namespace') FROM pg_namespace WHERE nspname=" + Q(schema)),
            mDirectoryId + "_key1");
  EXPECT_EQ(buildSql("SELECT pg_has_role(" + Q(role) + ", " + Q("build_usr_" + mBuildDb) + ", 'MEMBER')::text"),
            "true");

  // A new session of the same user drops the earlier session's schema.
  const std::string second = zqtest::UniqueName("u2");
  std::string uuid2;
  ASSERT_TRUE(createRole("key1", second, "pw2", 10, uuid2));
  EXPECT_EQ(buildSql("SELECT count(*) FROM pg_namespace WHERE nspname=" + Q(schema)), "0");
  EXPECT_EQ(buildSql("SELECT count(*) FROM pg_namespace WHERE nspname=" + Q("UserData_" + uuid2)), "1");

  std::set<std::string> roles;
  ASSERT_TRUE(mProxy->getRoleList(roles, 0));
  EXPECT_EQ(roles, (std::set<std::string>{role, second}));
  // Both are valid for 10 minutes: they end within the coming 20.
  ASSERT_TRUE(mProxy->getRoleList(roles, 20));
  EXPECT_TRUE(roles.empty());

  ASSERT_TRUE(mProxy->revokeRoles({role, second}));
  EXPECT_EQ(zqtest::PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname IN (" + Q(role) + "," +
                                             Q(second) + ")"),
            "0");
  EXPECT_EQ(buildSql("SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'UserData_%'"), "0");
  EXPECT_EQ(loginAndRead(role, password, "SELECT 1"), "<refused>");
  // Names of which none exists: nothing to do.
  EXPECT_TRUE(mProxy->revokeRoles({"never_made"}));
}

TEST_F(RolesTest, ValidityIsExtendedOnlyForDirectoryMembers) {
  const std::string role = zqtest::UniqueName("u");
  std::string uuid;
  ASSERT_TRUE(createRole("k", role, "pw", 0, uuid));
  // Valid until the moment it was made: the server refuses the login.
  EXPECT_EQ(loginAndRead(role, "pw", "SELECT 1"), "<refused>");
  const std::string admin = zqtest::Pg().user;
  const std::string validBefore =
      zqtest::PgScalar("postgres", "SELECT coalesce(rolvaliduntil::text, 'none') FROM pg_roles WHERE rolname=" + Q(admin));

  zqtest::CapturingLog log;
  ASSERT_TRUE(mProxy->updateRoleValidity({role, admin}, 10));
  EXPECT_EQ(loginAndRead(role, "pw", "SELECT 1"), "1");
  // The administrator is not a member of the directory's root role: left alone.
  EXPECT_EQ(zqtest::PgScalar("postgres",
                             "SELECT coalesce(rolvaliduntil::text, 'none') FROM pg_roles WHERE rolname=" + Q(admin)),
            validBefore);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "updateRoleValidity skips " + admin));

  // Nor will revokeRoles drop it or what it owns.
  ASSERT_TRUE(mProxy->revokeRoles({admin, role}));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "revokeRoles skips " + admin));
  EXPECT_EQ(zqtest::PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname=" + Q(admin)), "1");
  EXPECT_EQ(zqtest::PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname=" + Q(role)), "0");
}

TEST_F(RolesTest, FailedCreationLeavesNothingAndLogsNoPassword) {
  const std::string role = zqtest::UniqueName("u");
  std::string uuid;
  ASSERT_TRUE(createRole("k", role, "first-pw", 10, uuid));
  // The same role name again: the block fails, its schema drop of the earlier
  // session is undone with it.
  zqtest::CapturingLog log;
  std::string uuid2;
  const std::string password = "Secret-" + zqtest::UniqueName("pw");
  EXPECT_FALSE(createRole("k", role, password, 10, uuid2));
  EXPECT_FALSE(uuid2.empty());
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("Fail to create role " + role + " sql error ", 0), 0u) << critical[0];
  EXPECT_EQ(critical[0].find(password), std::string::npos);
  EXPECT_EQ(critical[0].find("SCRAM"), std::string::npos);
  EXPECT_EQ(buildSql("SELECT count(*) FROM pg_namespace WHERE nspname=" + Q("UserData_" + uuid)), "1");
  EXPECT_EQ(buildSql("SELECT count(*) FROM pg_namespace WHERE nspname=" + Q("UserData_" + uuid2)), "0");
  EXPECT_EQ(loginAndRead(role, "first-pw", "SELECT 1"), "1");

  // No build database, and no directory id.
  EXPECT_FALSE(ProxyDbExtended::CreateRole(mPool, zqtest::PgParameters("postgres"), "k", role, "pw", "{missing}",
                                           mDirectoryId, 10, uuid2));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Fail to open connection to selected build db "));
  EXPECT_FALSE(ProxyDbExtended::CreateRole(mPool, zqtest::PgParameters("postgres"), "k", role, "pw", mBuildDb, "",
                                           10, uuid2));
  EXPECT_TRUE(uuid2.empty());
}

TEST_F(RolesTest, RootRole) {
  EXPECT_EQ(ProxyDbExtended::GetDirectoryRootRoleName("abc"), "users_abc");
  const std::string root = ProxyDbExtended::GetDirectoryRootRoleName(mDirectoryId);
  vkPgDb::vkPostgreConnection connection(zqtest::PgParameters("postgres"));
  ASSERT_TRUE(connection.open());
  ASSERT_TRUE(ProxyDbExtended::EnsureRootRoleExists(connection, root));
  ASSERT_TRUE(zqtest::PgExec("postgres", "REVOKE directoryusers FROM " + I(root)));
  ASSERT_TRUE(ProxyDbExtended::EnsureRootRoleExists(connection, root));
  EXPECT_EQ(zqtest::PgScalar("postgres", "SELECT pg_has_role(" + Q(root) + ", 'directoryusers', 'MEMBER')::text || "
                                         "rolcanlogin::text FROM pg_roles WHERE rolname=" + Q(root)),
            "truefalse");
  EXPECT_TRUE(ProxyDbExtended::EnsureRootRoleExists(connection, root));
}

// The server cuts a name to 63 bytes while the existence checks compare it whole:
// such a name, or one holding a NUL, is refused before any statement.
TEST_F(RolesTest, NamesTheServerWouldCutAreRefused) {
  const std::string base = zqtest::UniqueName("u_cut");
  const auto sized = [](const std::string& prefix, size_t bytes) {
    return prefix + std::string(bytes - prefix.size(), 'x');
  };
  const std::string longDirectory = sized(mDirectoryId, 58);  // "users_" + 58 bytes
  const struct {
    std::string roleName;
    std::string directoryId;
    std::string refused;
  } cases[] = {
      {sized(base, 64), mDirectoryId, sized(base, 64)},
      {sized(base, 62) + "\xc3\xa9", mDirectoryId, sized(base, 62) + "\xc3\xa9"},
      {base + std::string(1, '\0') + "y", mDirectoryId, base},
      {sized(base, 63), longDirectory, ProxyDbExtended::GetDirectoryRootRoleName(longDirectory)},
  };
  // What the server would make of them, dropped after the test.
  mRoles.insert({sized(base, 63), sized(base, 62), ("users_" + longDirectory).substr(0, 63)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    zqtest::CapturingLog log;
    std::string uuid;
    EXPECT_FALSE(ProxyDbExtended::CreateRole(mPool, zqtest::PgParameters("postgres"), "k", c.roleName, "pw", mBuildDb,
                                             c.directoryId, 10, uuid));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{"Role name refused (over 63 bytes or holding a NUL) : " + c.refused});
    EXPECT_EQ(zqtest::PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE starts_with(rolname, " + Q(base) +
                                               ") OR starts_with(rolname, " + Q("users_" + mDirectoryId) + ")"),
              "0");
  }
  vkPgDb::vkPostgreConnection connection(zqtest::PgParameters("postgres"));
  ASSERT_TRUE(connection.open());
  EXPECT_FALSE(ProxyDbExtended::EnsureRootRoleExists(connection, cases[3].refused));
  // 63 bytes are a whole name.
  std::string uuid;
  EXPECT_TRUE(createRole("k", sized(base, 63), "pw", 10, uuid));
}

// Two calls for a directory whose root role does not exist yet, on two connections:
// a lock on the role catalog, held by the test, stops each one's CREATE ROLE until
// both have found the root role missing. Both then create it (one of them in vain)
// and grant it to "directoryusers".
TEST_F(RolesTest, ConcurrentCallsForANewDirectoryBothSucceed) {
  vkPgDb::vkPostgreConnection holder(zqtest::PgParameters("postgres"));
  ASSERT_TRUE(holder.open());
  ASSERT_TRUE(vkPgDb::ExecStatement(holder, "BEGIN; LOCK TABLE pg_catalog.pg_authid IN EXCLUSIVE MODE"));
  const std::string roles[2] = {zqtest::UniqueName("u_race"), zqtest::UniqueName("u_race")};
  mRoles.insert({roles[0], roles[1]});
  bool created[2] = {false, false};
  std::string uuids[2];
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      created[i] = ProxyDbExtended::CreateRole(mPool, zqtest::PgParameters("postgres"), "key" + std::to_string(i),
                                               roles[i], "pw", mBuildDb, mDirectoryId, 10, uuids[i]);
    });
  }
  const bool bothWaited = zqtest::WaitFor([this] {
    return zqtest::PgScalar("postgres",
                            "SELECT count(*) FROM pg_locks AS l JOIN pg_stat_activity AS a ON a.pid = l.pid WHERE "
                            "l.relation = 'pg_catalog.pg_authid'::regclass AND NOT l.granted AND a.datname = " +
                                Q(mBuildDb)) == "2";
  });
  EXPECT_TRUE(vkPgDb::ExecStatement(holder, "COMMIT"));
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(bothWaited);
  EXPECT_TRUE(created[0]);
  EXPECT_TRUE(created[1]);
  std::set<std::string> members;
  ASSERT_TRUE(mProxy->getRoleList(members, 0));
  EXPECT_EQ(members, (std::set<std::string>{roles[0], roles[1]}));
  EXPECT_EQ(zqtest::PgScalar("postgres", "SELECT pg_has_role(" +
                                             Q(ProxyDbExtended::GetDirectoryRootRoleName(mDirectoryId)) +
                                             ", 'directoryusers', 'MEMBER')::text"),
            "true");
}

}  // namespace
}  // namespace extendedtest
