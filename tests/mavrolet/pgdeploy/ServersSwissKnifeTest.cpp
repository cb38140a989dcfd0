/*
 * Exercises ServersSwissKnife on a live server: running SQL text and script files, creating
 * databases, and dropping them with or without their build role. Names taken from database() and
 * role() are registered with the base fixture, which drops them after the test, databases before
 * roles. Besides the returned bool, the tests compare the captured log by entry count and prefix,
 * and query the server separately, so a result does not rest on the knife's own report alone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "PgDeployTest.h"
#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"

namespace {

using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgDatabaseExists;
using zqtest::PgExec;
using zqtest::PgParameters;
using zqtest::PgScalar;

class ServersSwissKnifeTest : public zqtest::PgDeployTest {
 protected:
  // Asks in "postgres" because roles belong to the whole server and outlive the database they were
  // made for. The name is escaped as a literal, since a test name may hold quotes.
  static bool roleExists(const std::string& name) {
    return PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname=" + ToQuottedAndEscapedString(name)) == "1";
  }
};

TEST_F(ServersSwissKnifeTest, RunPgCommandesIsAllOrNothing) {
  const std::string name = database("ssk_text");
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(name)));
  zqtest::CapturingLog log;

  // The bad statement comes last, so the table and its row have already been made when it fails
  // and must be undone. The pg_tables count of 0 below checks that.
  EXPECT_FALSE(mKnife.runPgCommandes(PgParameters(name),
                                     "CREATE TABLE first_one(x int); INSERT INTO first_one VALUES (1);"
                                     "SELECT * FROM missing_table;"));
  ASSERT_EQ(log.texts(vk::vkLogCritical).size(), 1u);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Sql error : "));
  EXPECT_NE(log.texts(vk::vkLogCritical)[0].find("missing_table"), std::string::npos);
  EXPECT_EQ(PgScalar(name, "SELECT count(*) FROM pg_tables WHERE tablename='first_one'"), "0");

  log.clear();
  // The text ends in a SELECT, so a statement that returns rows must count as success just like
  // one that returns none.
  EXPECT_TRUE(mKnife.runPgCommandes(PgParameters(name), "CREATE TABLE t(x int); INSERT INTO t VALUES (7); SELECT x FROM t;"));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(PgScalar(name, "SELECT x FROM t"), "7");
}

TEST_F(ServersSwissKnifeTest, ConnectionFailureIsLoggedByEveryOperation) {
  vkPgDb::vkPostgreConnectionParameters wrong = PgParameters(database("ssk_nologin"));
  wrong.setPassword(zqtest::Pg().password + "-wrong");
  // The lambdas below capture nothing, so each converts to this plain function pointer, which also
  // fixes the types of their auto parameters.
  struct Operation {
    const char* name;
    bool (*run)(zq::deployment::ServersSwissKnife&, const vkPgDb::vkPostgreConnectionParameters&);
  };
  const Operation operations[] = {
      {"runPgCommandes", [](auto& k, const auto& p) { return k.runPgCommandes(p, "SELECT 1"); }},
      {"createPgDb", [](auto& k, const auto& p) { return k.createPgDb(p); }},
      {"dropPgDb", [](auto& k, const auto& p) { return k.dropPgDb(p); }},
      {"dropPgBuildDb", [](auto& k, const auto& p) { return k.dropPgBuildDb(p); }},
  };
  for (const Operation& operation : operations) {
    // A new log for each operation, so that the single entry expected below belongs to that
    // operation alone.
    zqtest::CapturingLog log;
    EXPECT_FALSE(operation.run(mKnife, wrong)) << operation.name;
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u) << operation.name;
    EXPECT_EQ(critical[0].rfind("Fail to open postgres connection ", 0), 0u) << critical[0];
    // Something must follow the prefix; a message with the prefix alone would not say which
    // connection failed or why.
    EXPECT_GT(critical[0].size(), std::string("Fail to open postgres connection ").size()) << operation.name;
  }
}

TEST_F(ServersSwissKnifeTest, RunPgScriptFromFileAndResource) {
  const std::string name = database("ssk_script");
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(name)));

  {
    zqtest::CapturingLog log;
    const std::string missing = "/nonexistent/" + zqtest::UniqueName("script") + ".sql";
    EXPECT_FALSE(mKnife.runPgScript(PgParameters(name), missing));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Failed to open file " + missing});
  }

  const std::string path = "/tmp/" + zqtest::UniqueName("ssk_script") + ".sql";
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before runPgScript reads it. The third line of the script fails on purpose.
    std::ofstream(path) << "CREATE TABLE from_file(x int);\nINSERT INTO from_file VALUES (3);\nSELECT nope;\n";
    zqtest::CapturingLog log;
    EXPECT_FALSE(mKnife.runPgScript(PgParameters(name), path));
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    // A script that fails in the server logs twice, first the SQL error and then the path. A file
    // that cannot be opened logs only once, as above.
    ASSERT_EQ(critical.size(), 2u);
    EXPECT_EQ(critical[0].rfind("Sql error : ", 0), 0u) << critical[0];
    EXPECT_EQ(critical[1], "Failed to execute content of file " + path);
    EXPECT_EQ(PgScalar(name, "SELECT count(*) FROM pg_tables WHERE tablename='from_file'"), "0");
  }
  {
    // Opening the stream again truncates the file, so the failing SELECT is gone and the same path
    // now succeeds.
    std::ofstream(path) << "CREATE TABLE from_file(x int);\nINSERT INTO from_file VALUES (3);\n";
    EXPECT_TRUE(mKnife.runPgScript(PgParameters(name), path));
    EXPECT_EQ(PgScalar(name, "SELECT x FROM from_file"), "3");
  }
  std::remove(path.c_str());

  // A script of the resource bundle.
  ASSERT_TRUE(PgExec(name, "CREATE SCHEMA \"ProxyAdministration\""));
  // The ":/" path names an entry of the resource bundle, not a file on disk. The schema has to
  // exist beforehand, hence its creation just above.
  EXPECT_TRUE(mKnife.runPgScript(PgParameters(name), ":/server/pg_proxy_version_init.sql"));
  EXPECT_EQ(PgScalar(name, "SELECT major || '.' || minor FROM \"ProxyAdministration\".\"Version\""), "5.0");
}

TEST_F(ServersSwissKnifeTest, CreatePgDbQuotesTheNameAndRevokesPublic) {
  // Without quoting, PostgreSQL would fold the capitals to lower case, and the inner double quote
  // would end the identifier early unless it is doubled.
  const std::string name = database("ssk_Mixed\"Quote");
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(name)));
  ASSERT_TRUE(PgDatabaseExists(name));
  const std::string literal = ToQuottedAndEscapedString(name);
  EXPECT_EQ(PgScalar("postgres", "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname=" + literal), "UTF8");
  // No ACL entry left for public (written "=..." in an ACL).
  EXPECT_EQ(PgScalar("postgres", "SELECT count(*) FROM pg_database, unnest(datacl) AS a WHERE datname=" + literal +
                                     " AND a::text LIKE '=%'"),
            "0");
  // A null ACL stands for the built-in defaults, which let public connect. Unnesting null yields
  // no rows, so the count above would be 0 even if nothing had been revoked; this line rules that
  // out.
  EXPECT_EQ(PgScalar("postgres", "SELECT datacl IS NULL FROM pg_database WHERE datname=" + literal), "f");

  // A second creation fails and leaves the database as it was.
  ASSERT_TRUE(PgExec(name, "CREATE TABLE kept(x int)"));
  // Capturing starts only now, so the one entry counted below comes from the second creation.
  zqtest::CapturingLog log;
  EXPECT_FALSE(mKnife.createPgDb(PgParameters(name)));
  ASSERT_EQ(log.texts(vk::vkLogCritical).size(), 1u);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Sql error : "));
  EXPECT_EQ(PgScalar(name, "SELECT count(*) FROM pg_tables WHERE tablename='kept'"), "1");
}

// Paging over text ids in SQL must agree with byte-wise comparison in C++. The test
// cluster is itself initialised with C.UTF-8, whose order is the byte order too, so
// a database that silently took the cluster's default would pass the ordering check
// here: the database's own catalog row is what shows the clause.
TEST_F(ServersSwissKnifeTest, CreatePgDbOrdersTextByItsBytes) {
  const std::string name = database("ssk_collate");
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(name)));
  // The expected row is collation C for the order, character type C.UTF-8 for letter handling, and
  // provider c, which is libc.
  EXPECT_EQ(PgScalar("postgres", "SELECT datcollate || '|' || datctype || '|' || datlocprovider::text FROM pg_database"
                                 " WHERE datname=" + ToQuottedAndEscapedString(name)),
            "C|C.UTF-8|c");
  // By first byte the order is B (0x42), _ (0x5F), a (0x61), then the accented letter (0xC3). A
  // language-aware order would put a before B.
  EXPECT_EQ(PgScalar(name, "SELECT string_agg(v, ',' ORDER BY v) FROM (VALUES ('a'), ('B'), ('_'), ('\u00e9')) t(v)"),
            "B,_,a,\u00e9");
  // Under a plain C character type upper() would change only ASCII letters, so this shows that the
  // UTF-8 one is in effect.
  EXPECT_EQ(PgScalar(name, "SELECT upper('\u00e9')"), "\u00c9");
}

TEST_F(ServersSwissKnifeTest, DropPgDbAndDropPgBuildDb) {
  // Stays in place for the whole test; the check at the end shows that none of the drops logged
  // anything, those of absent databases included.
  zqtest::CapturingLog log;
  // Nothing to drop is success, with or without the build role.
  EXPECT_TRUE(mKnife.dropPgDb(PgParameters(zqtest::UniqueName("ssk_absent"))));
  EXPECT_TRUE(mKnife.dropPgBuildDb(PgParameters(zqtest::UniqueName("ssk_absent"))));

  // dropPgDb keeps the build role; dropPgBuildDb drops it, prefix and name one identifier.
  const std::string kept = database("ssk_keep\"role");
  // The name contains a double quote, so prefix and name must be joined first and quoted as one.
  // Registering the role matters here, because dropPgDb leaves it behind.
  const std::string keptRole = role("build_usr_" + kept);
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(kept)));
  ASSERT_TRUE(PgExec("postgres", "CREATE ROLE " + QuotedIdentifier(keptRole)));
  EXPECT_TRUE(mKnife.dropPgDb(PgParameters(kept)));
  EXPECT_FALSE(PgDatabaseExists(kept));
  EXPECT_TRUE(roleExists(keptRole));

  const std::string build = database("ssk_build\"db");
  const std::string buildRole = role("build_usr_" + build);
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(build)));
  ASSERT_TRUE(PgExec("postgres", "CREATE ROLE " + QuotedIdentifier(buildRole)));
  EXPECT_TRUE(mKnife.dropPgBuildDb(PgParameters(build)));
  EXPECT_FALSE(PgDatabaseExists(build));
  EXPECT_FALSE(roleExists(buildRole));
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ServersSwissKnifeTest, DropEndsClientConnections) {
  const std::string name = database("ssk_busy");
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(name)));
  // PostgreSQL refuses to drop a database while another session uses it. This client stays open
  // during the call, so the drop succeeds only if its session is ended first.
  vkPgDb::vkPostgreConnection client(PgParameters(name));
  ASSERT_TRUE(client.open());
  EXPECT_TRUE(mKnife.dropPgDb(PgParameters(name)));
  EXPECT_FALSE(PgDatabaseExists(name));
}

TEST_F(ServersSwissKnifeTest, MaintenanceDatabaseIsNeverDropped) {
  zqtest::CapturingLog log;
  // This refusal is silent: the caller gets false and no log entry, unlike a failed connection or
  // an SQL error.
  EXPECT_FALSE(mKnife.dropPgDb(PgParameters("postgres")));
  EXPECT_FALSE(mKnife.dropPgBuildDb(PgParameters("postgres")));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(PgDatabaseExists("postgres"));

  // Names are case-sensitive: "Postgres" is an ordinary database.
  ASSERT_TRUE(mKnife.createPgDb(PgParameters("Postgres")));
  EXPECT_TRUE(mKnife.dropPgDb(PgParameters("Postgres")));
  EXPECT_FALSE(PgDatabaseExists("Postgres"));
}

TEST_F(ServersSwissKnifeTest, NamesTheServerWouldCutAreRefused) {
  const std::string base = zqtest::UniqueName("ssk_long");
  // PostgreSQL keeps at most 63 bytes of an identifier in its standard build. The base must not be
  // longer than that, or the unsigned subtraction would wrap around.
  const std::string longest = base + std::string(63 - base.size(), 'x');
  ASSERT_EQ(longest.size(), 63u);
  // Added by hand because database() would register a unique name of its own, not this padded one.
  mDatabases.push_back(longest);
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(longest)));
  ASSERT_TRUE(PgDatabaseExists(longest));

  // One byte more would be cut to the existing name by the server.
  zqtest::CapturingLog log;
  EXPECT_FALSE(mKnife.createPgDb(PgParameters(longest + "y")));
  // Sent to the server, this 64-byte name would be cut to 63 bytes and the drop would hit the
  // existing database.
  EXPECT_FALSE(mKnife.dropPgDb(PgParameters(longest + "y")));
  EXPECT_FALSE(mKnife.dropPgBuildDb(PgParameters(longest + "y")));
  EXPECT_EQ(log.texts(vk::vkLogCritical).size(), 3u);
  EXPECT_TRUE(PgDatabaseExists(longest));

  // Cut at a NUL, the name would be that of another database, "postgres" included.
  log.clear();
  // The NUL is added as a counted string, since a plain literal would end there and the test would
  // pass a shorter name.
  EXPECT_FALSE(mKnife.dropPgDb(PgParameters(longest + std::string(1, '\0') + "x")));
  // The length 9 covers the eight letters of "postgres" and the NUL. Likewise 7 below covers
  // "ssk", the NUL and "nul".
  EXPECT_FALSE(mKnife.dropPgDb(PgParameters(std::string("postgres\0", 9))));
  EXPECT_FALSE(mKnife.createPgDb(PgParameters(std::string("ssk\0nul", 7))));
  EXPECT_EQ(log.texts(vk::vkLogCritical).size(), 3u);
  EXPECT_TRUE(PgDatabaseExists(longest));
  EXPECT_TRUE(PgDatabaseExists("postgres"));
  // A creation whose name was cut at the NUL would have left a database called "ssk".
  EXPECT_FALSE(PgDatabaseExists("ssk"));
  EXPECT_TRUE(mKnife.dropPgDb(PgParameters(longest)));
  EXPECT_FALSE(PgDatabaseExists(longest));
}

// A login that may create databases and roles but not end a superuser's session:
// ending the clients fails, the drop is still tried (and fails on the remaining
// session), and the build role is still dropped.
TEST_F(ServersSwissKnifeTest, FailedTerminationStillTriesTheDropAndTheRoleDrop) {
  // This login will own the database created below, and PostgreSQL does not drop a role that still
  // owns one. The base fixture's order, databases before roles, is therefore needed here.
  const std::string login = role(zqtest::UniqueName("ssk_login"));
  const std::string password = "pw-" + login;
  ASSERT_TRUE(PgExec("postgres", "CREATE ROLE " + QuotedIdentifier(login) + " LOGIN CREATEDB CREATEROLE PASSWORD " +
                                     ToQuottedAndEscapedString(password)));
  vkPgDb::vkPostgreConnectionParameters asLogin = PgParameters(database("ssk_owned"));
  asLogin.setLogin(login);
  asLogin.setPassword(password);
  ASSERT_TRUE(mKnife.createPgDb(asLogin));
  const std::string buildRole = role("build_usr_" + asLogin.getDatabaseName());
  ASSERT_TRUE(PgExec("postgres", "CREATE ROLE " + QuotedIdentifier(buildRole)));

  {
    // Opened with the fixture's own parameters, not the login's, and kept open to the end of the
    // block so that it blocks the drop.
    vkPgDb::vkPostgreConnection superuserSession(PgParameters(asLogin.getDatabaseName()));
    ASSERT_TRUE(superuserSession.open());
    zqtest::CapturingLog log;
    EXPECT_FALSE(mKnife.dropPgBuildDb(asLogin));
    // Failing to end the clients is only a warning; the drop that fails after it accounts for the
    // single critical entry.
    EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "Fail to close connected clients ")) << log.texts(vk::vkLogWarning).size();
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Sql error : ", 0), 0u) << critical[0];
    EXPECT_TRUE(PgDatabaseExists(asLogin.getDatabaseName()));
    // The role goes although the database stays, so a false result does not mean that nothing was
    // changed.
    EXPECT_FALSE(roleExists(buildRole));
  }
  // The session object is out of scope by now and these parameters carry the superuser's rights,
  // so the drop that failed for the login succeeds.
  EXPECT_TRUE(mKnife.dropPgDb(PgParameters(asLogin.getDatabaseName())));
}

}  // namespace
