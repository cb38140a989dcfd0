/*
 * Makes SCRAM-SHA-256 verifiers through a live PostgreSQL session and proves them against the
 * server itself. The first test creates a role from the verifier and then opens fresh sessions as
 * that role, so the server decides whether password and verifier match. The second covers the
 * refusals and the empty password.
 */
#include <gtest/gtest.h>

#include <string>

#include "PgTestSupport.h"

using vkPgDb::vkPostgreConnection;

namespace {

bool CanLogIn(const std::string& role, const std::string& password) {
  vkPgDb::vkPostgreConnectionParameters parameters = vkpgtest::Parameters();
  parameters.setLogin(role);
  parameters.setPassword(password);
  vkPostgreConnection connection(parameters);
  return connection.open();
}

TEST(PgScramVerifier, ARoleMadeWithTheVerifierLogsInWithThePassword) {
  ZQ_NEED_PG();
  vkPostgreConnection connection(vkpgtest::Parameters());
  ASSERT_TRUE(connection.open()) << connection.getLastError();

  const std::string password = "it's $$ a \\ p\xc3\xa4ss";
  std::string verifier, again;
  ASSERT_TRUE(connection.makeScramVerifier(password, verifier)) << connection.getLastError();
  ASSERT_TRUE(connection.makeScramVerifier(password, again));
  EXPECT_EQ(verifier.rfind("SCRAM-SHA-256$4096:", 0), 0u) << verifier;
  EXPECT_EQ(verifier.find(password), std::string::npos);
  EXPECT_NE(verifier, again) << "each verifier has a salt of its own";

  // Roles belong to the whole server, not to one database, hence the unique name and the DROP ROLE
  // at the end.
  const std::string role = zqtest::UniqueName("vkpg_scram");
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  ASSERT_TRUE(query.execSynchronous("CREATE ROLE " + vkPgDb::QuotedIdentifier(role) + " LOGIN PASSWORD " +
                                    vkPgDb::ToQuottedAndEscapedString(verifier)))
      << query.getLastErrorMsg();
  EXPECT_TRUE(CanLogIn(role, password));
  // Had the server stored the verifier text as an ordinary password, this login would succeed.
  EXPECT_FALSE(CanLogIn(role, verifier));
  EXPECT_FALSE(CanLogIn(role, "it's"));
  EXPECT_TRUE(query.execSynchronous("DROP ROLE " + vkPgDb::QuotedIdentifier(role)));
}

TEST(PgScramVerifier, RefusedWithoutASessionOrForAPasswordHoldingANul) {
  ZQ_NEED_PG();
  std::string verifier = "stale";
  vkPostgreConnection closed;
  EXPECT_FALSE(closed.makeScramVerifier("p", verifier));
  EXPECT_EQ(verifier, "");

  vkPostgreConnection connection(vkpgtest::Parameters());
  ASSERT_TRUE(connection.open()) << connection.getLastError();
  verifier = "stale";
  // The explicit length 5 keeps the NUL and what follows; built from the literal alone the string
  // would be "ab".
  EXPECT_FALSE(connection.makeScramVerifier(std::string("ab\0cd", 5), verifier));
  EXPECT_EQ(verifier, "");
  // The empty password is a password like any other here.
  EXPECT_TRUE(connection.makeScramVerifier("", verifier));
}

}  // namespace
