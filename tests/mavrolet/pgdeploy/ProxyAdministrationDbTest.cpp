/*
 * Runs createProxyAdministrationDb and updateProxyAdministrationDb on a live PostgreSQL server and
 * reads the resulting schema and rows back with SQL. The fixture drops the one fixed database
 * before and after each test, so none sees another's tables. One test walks a table of role flags
 * and compares tables, columns and checks; the others cover constraints, a second creation, the
 * database name in the parameters, and settings. The log is captured where a test checks what a
 * failure reports or that success stays silent.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"

// These tests share the fixed database "MorvantaProxy" (RESOURCE_LOCK MorvantaProxy).
namespace {

using zqtest::PgDatabaseExists;
using zqtest::PgExec;
using zqtest::PgParameters;
using zqtest::PgScalar;

// Must equal the name creation itself uses. Creation ignores the name in its parameters, so with
// another value here the fixture would drop and query the wrong database.
const char kDb[] = "MorvantaProxy";

class ProxyAdministrationDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    // Creation fails on an existing database, so one left by an interrupted run has to go first.
    // Dropping an absent database also counts as success.
    mKnife.dropPgDb(PgParameters(kDb));
    ASSERT_FALSE(PgDatabaseExists(kDb));
  }
  void TearDown() override { mKnife.dropPgDb(PgParameters(kDb)); }

  // Folds the rows into one string sorted by name, such as "kept=yes", so a single comparison
  // covers names, values and the absence of further rows.
  static std::string settingsText() {
    return PgScalar(kDb,
                    "SELECT string_agg(propname || '=' || propvalue, '|' ORDER BY propname) FROM "
                    "\"ProxyAdministration\".\"Settings\"");
  }
  // Both names go into the query as they are, between single quotes, so pass only names without a
  // quote.
  static bool tableExists(const std::string& schema, const std::string& table) {
    return PgScalar(kDb, "SELECT count(*) FROM information_schema.tables WHERE table_schema='" + schema +
                             "' AND table_name='" + table + "'") == "1";
  }

  zq::deployment::ServersSwissKnife mKnife;
};

// One combination of the creation flags and what the database must then hold. When role is empty
// the test stops after the failure checks and does not read the last two fields.
struct RoleCase {
  bool generator, isStatic, serivanth;
  const char* role;           // ProxyType row, "" when the script refuses the flags
  const char* proxyRoleRow;   // getProxyRole()
  bool dynamicCheck;          // sourcedescriptor must not be empty
};

// In the accepted rows generator and serivanth each come with isStatic, and never together. The
// rows run in turn on the same database name.
const RoleCase kRoleCases[] = {
    {false, false, false, "1", "f|f|f", true},
    {false, true, false, "2", "f|t|f", false},
    {true, true, false, "6", "t|t|f", false},
    {false, true, true, "10", "f|t|t", false},
    {true, false, false, "", "", false},
    {false, false, true, "", "", false},
    {true, true, true, "", "", false},
};

TEST_F(ProxyAdministrationDbTest, TheRoleFlagsShapeTheSchema) {
  // These five must exist when serivanth is false and be absent when it is true, whatever the
  // other flags are.
  const std::vector<std::string> morvantaOnly = {"Events", "Sources", "ReplicationLink", "DaemonInfo", "DirectoryUrl"};
  const std::vector<std::string> everyRole = {"CouchDbs", "ProxyType", "Settings", "Version", "Builds"};
  for (const RoleCase& c : kRoleCases) {
    // Adds the flags to the failure messages of this round, for example "flags -S-" for isStatic
    // alone.
    SCOPED_TRACE(std::string("flags ") + (c.generator ? "G" : "-") + (c.isStatic ? "S" : "-") +
                 (c.serivanth ? "V" : "-"));
    zqtest::CapturingLog log;
    // The parameters name "postgres", but the checks below look in kDb, where creation puts its
    // schema.
    const bool created = mKnife.createProxyAdministrationDb(PgParameters("postgres"), c.generator, c.isStatic,
                                                            c.serivanth, {});
    if (std::string(c.role).empty()) {
      EXPECT_FALSE(created);
      EXPECT_FALSE(PgDatabaseExists(kDb));
      const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
      ASSERT_EQ(critical.size(), 1u);
      // With a start position of 0, rfind can match only at the beginning, so this is a
      // starts-with test.
      EXPECT_EQ(critical[0].rfind("Sql error : ", 0), 0u) << critical[0];
      EXPECT_NE(critical[0].find("Role inconsitency"), std::string::npos) << critical[0];
      continue;
    }
    ASSERT_TRUE(created);
    EXPECT_TRUE(log.entries().empty());
    const bool serivanth = c.serivanth;

    // Joining all rows also exposes a surplus one: a second row would give two numbers with a
    // comma instead of the single role.
    EXPECT_EQ(PgScalar(kDb, "SELECT string_agg(proxyrole::text, ',') FROM \"ProxyAdministration\".\"ProxyType\""),
              c.role);
    const zqtest::SqlRows role =
        zqtest::PgQuery(kDb, "SELECT rIsGenerator, rIsStatic, rIsSerivanth FROM \"ProxyAdministration\".getProxyRole()");
    ASSERT_EQ(role.rows.size(), 1u);
    EXPECT_EQ(role.rows[0][0] + "|" + role.rows[0][1] + "|" + role.rows[0][2], c.proxyRoleRow);

    for (const std::string& table : everyRole) EXPECT_TRUE(tableExists("ProxyAdministration", table)) << table;
    for (const std::string& table : morvantaOnly)
      EXPECT_EQ(tableExists("ProxyAdministration", table), !serivanth) << table;
    EXPECT_EQ(tableExists("ProxyAdministration", "BuildCredentials"), serivanth);
    EXPECT_EQ(PgScalar(kDb, "SELECT count(*) FROM pg_namespace WHERE nspname='GenerationAdministration'"),
              c.generator ? "1" : "0");
    if (c.generator) {
      EXPECT_TRUE(tableExists("GenerationAdministration", "Projects"));
      EXPECT_TRUE(tableExists("GenerationAdministration", "BuildResult"));
    }

    // Ordering by position makes the string fix the column order too, so the two extra serivanth
    // columns must come last.
    const std::string builds =
        PgScalar(kDb, "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                      "WHERE table_schema='ProxyAdministration' AND table_name='Builds'");
    const std::string morvantaColumns =
        "dbnameorbuildid,projectid,builddbcommentzip,errorlog,status,statusinfo,statustimestamp,sourcedescriptor,"
        "packstatus";
    EXPECT_EQ(builds, serivanth ? morvantaColumns + ",qeltype,sourcedirectory" : morvantaColumns);

    // Only a dynamic proxy holds builds with a source.
    EXPECT_EQ(PgExec(kDb, "INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid, sourcedescriptor) VALUES "
                          "('{empty}', '')"),
              !c.dynamicCheck);
    // The two inserts have opposite expectations. With dynamicCheck the empty source is refused
    // and 'src' accepted; without it the empty one is accepted and 'src' refused.
    EXPECT_EQ(PgExec(kDb, "INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid, sourcedescriptor) VALUES "
                          "('{sourced}', 'src')"),
              c.dynamicCheck);

    EXPECT_EQ(PgScalar(kDb, "SELECT major || '.' || minor FROM \"ProxyAdministration\".\"Version\""), "5.0");
    if (!serivanth) {
      // "1::0" is one row, an empty directoryurl between the colons, and proxyid 0. A null in
      // either column would turn the whole string into null.
      EXPECT_EQ(PgScalar(kDb, "SELECT count(*) || ':' || max(directoryurl) || ':' || max(proxyid) FROM "
                              "\"ProxyAdministration\".\"DirectoryUrl\""),
                "1::0");
    }
    // The next combination creates the same database again and would fail if this one were still
    // there.
    EXPECT_TRUE(mKnife.dropPgDb(PgParameters(kDb)));
  }
}

TEST_F(ProxyAdministrationDbTest, SchemaConstraints) {
  // The serivanth flag is needed here because BuildCredentials exists only with it.
  ASSERT_TRUE(mKnife.createProxyAdministrationDb(PgParameters(kDb), false, true, true, {}));
  EXPECT_FALSE(PgExec(kDb, "INSERT INTO \"ProxyAdministration\".\"Version\" (rowid, major, minor) VALUES (2, 5, 0)"));
  EXPECT_FALSE(PgExec(kDb, "UPDATE \"ProxyAdministration\".\"Version\" SET major=0"));
  EXPECT_FALSE(PgExec(kDb, "UPDATE \"ProxyAdministration\".\"Version\" SET minor=-1"));

  // Deleting a build of a Serivanth proxy deletes its credentials.
  ASSERT_TRUE(PgExec(kDb, "INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid) VALUES ('{b1}'), ('{b2}');"
                          "SELECT \"ProxyAdministration\".add_credentials('{b1}', 'ann', 5, '\\x01', '\\x02');"
                          "SELECT \"ProxyAdministration\".add_credentials('{b1}', 'ann', 9, '\\x03', '\\x04');"
                          "SELECT \"ProxyAdministration\".add_credentials('{b1}', 'bob', 5, '\\x01', '\\x02');"
                          "SELECT \"ProxyAdministration\".add_credentials('{b2}', 'ann', 5, '\\x01', '\\x02');"));
  // add_credentials replaces the login's earlier credential for the build.
  EXPECT_EQ(PgScalar(kDb, "SELECT exptime || ':' || encode(pwd, 'hex') || ':' || encode(salt, 'hex') FROM "
                          "\"ProxyAdministration\".\"BuildCredentials\" WHERE dbnameorbuildid='{b1}' AND login='ann'"),
            "9:03:04");
  // Build b1 has credentials for ann and bob and b2 has one for ann, so after the cascade exactly
  // "{b2}ann" may remain.
  ASSERT_TRUE(PgExec(kDb, "DELETE FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid='{b1}'"));
  EXPECT_EQ(PgScalar(kDb, "SELECT string_agg(dbnameorbuildid || login, ',') FROM "
                          "\"ProxyAdministration\".\"BuildCredentials\""),
            "{b2}ann");
}

TEST_F(ProxyAdministrationDbTest, AnExistingDatabaseStaysAsItWas) {
  ASSERT_TRUE(mKnife.createProxyAdministrationDb(PgParameters(kDb), false, true, false, {{"kept", "yes"}}));
  zqtest::CapturingLog log;
  // Flags and settings both differ from the first creation, so a partial overwrite would show up
  // as another role or as a setting named "other".
  EXPECT_FALSE(mKnife.createProxyAdministrationDb(PgParameters(kDb), true, true, false, {{"other", "no"}}));
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  // Two entries here: the server's error for the creation, then the operation's own message.
  // Refused role flags log only the first kind.
  ASSERT_EQ(critical.size(), 2u);
  EXPECT_EQ(critical[0].rfind("Sql error : ", 0), 0u) << critical[0];
  EXPECT_EQ(critical[1], "createProxyAdministrationDb : failed to create the db MorvantaProxy");
  EXPECT_EQ(settingsText(), "kept=yes");
  EXPECT_EQ(PgScalar(kDb, "SELECT proxyrole FROM \"ProxyAdministration\".\"ProxyType\""), "2");
}

TEST_F(ProxyAdministrationDbTest, TheCallersDatabaseNameIsIgnored) {
  const std::string other = zqtest::UniqueName("pad_other");
  ASSERT_TRUE(mKnife.createProxyAdministrationDb(PgParameters(other), false, false, false, {{"a", "1"}}));
  EXPECT_TRUE(PgDatabaseExists(kDb));
  EXPECT_FALSE(PgDatabaseExists(other));
  // No database called other exists, so this update can succeed only by going to kDb as well.
  EXPECT_TRUE(mKnife.updateProxyAdministrationDb(PgParameters(other), {{"a", "2"}}));
  EXPECT_EQ(settingsText(), "a=2");
}

TEST_F(ProxyAdministrationDbTest, SettingsAreStoredExactlyAndUpdatedAllOrNothing) {
  // Each value would suffer from a different mistake: a quote from missing escaping, %1 from a
  // second marker substitution, a trailing backslash from escape handling, and the accented
  // letters from a wrong encoding.
  const std::map<std::string, std::string> settings = {
      {"quote'name", "it's"}, {"marker", "%1 and %2"}, {"backslash", "C:\\dir\\"}, {"utf8", "\xc3\xa9t\xc3\xa9"}};
  ASSERT_TRUE(mKnife.createProxyAdministrationDb(PgParameters(kDb), true, true, false, settings));
  EXPECT_EQ(settingsText(), "backslash=C:\\dir\\|marker=%1 and %2|quote'name=it's|utf8=\xc3\xa9t\xc3\xa9");

  // A missing row is inserted, an existing one replaced, the others stay.
  EXPECT_TRUE(mKnife.updateProxyAdministrationDb(PgParameters(kDb), {{"marker", "%2"}, {"new", "n"}}));
  EXPECT_EQ(settingsText(), "backslash=C:\\dir\\|marker=%2|new=n|quote'name=it's|utf8=\xc3\xa9t\xc3\xa9");

  // One bad row (not UTF-8) leaves every row as it was.
  zqtest::CapturingLog log;
  // "marker" sorts before "zz" in the map, so an update that committed row by row in that order
  // would already have changed it when the bad row fails.
  EXPECT_FALSE(mKnife.updateProxyAdministrationDb(PgParameters(kDb), {{"marker", "changed"}, {"zz", "\xff"}}));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Sql error : "));
  EXPECT_EQ(settingsText(), "backslash=C:\\dir\\|marker=%2|new=n|quote'name=it's|utf8=\xc3\xa9t\xc3\xa9");
}

TEST_F(ProxyAdministrationDbTest, EmptySettingsNeedNoConnection) {
  vkPgDb::vkPostgreConnectionParameters unreachable = PgParameters(kDb);
  // A connection attempt with this password would fail and be logged, so success with an empty log
  // shows that none was made.
  unreachable.setPassword(zqtest::Pg().password + "-wrong");
  zqtest::CapturingLog log;
  EXPECT_TRUE(mKnife.updateProxyAdministrationDb(unreachable, {}));
  EXPECT_TRUE(log.entries().empty());

  // An empty map on creation runs no settings step.
  ASSERT_TRUE(mKnife.createProxyAdministrationDb(PgParameters(kDb), false, false, false, {}));
  EXPECT_EQ(PgScalar(kDb, "SELECT count(*) FROM \"ProxyAdministration\".\"Settings\""), "0");
}

}  // namespace
