#include <gtest/gtest.h>

#include <string>

#include "PgTestSupport.h"

using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;

namespace {

struct QuotingCase {
  std::string text;
  std::string quoted;      // what the helper must write
  std::string roundTrip;   // what the server must read back
};

const std::string kUtf8 = "ünïcödé 日本語 🎉";

TEST(PgQuoting, LiteralsOfHostileTextReadBackUnchanged) {
  ZQ_NEED_PG();
  const QuotingCase cases[] = {
      {"", "''", ""},
      {"plain", "'plain'", "plain"},
      {"it's", "'it''s'", "it's"},
      {"''", "''''''", "''"},
      {"say \"hi\"", "'say \"hi\"'", "say \"hi\""},
      {"back\\slash", " E'back\\\\slash'", "back\\slash"},
      {"\\'", " E'\\\\'''", "\\'"},
      {"a\\nb\\", " E'a\\\\nb\\\\'", "a\\nb\\"},
      {"'; DROP TABLE x; --", "'''; DROP TABLE x; --'", "'; DROP TABLE x; --"},
      {"E'x' $$ $1 %1 /*", "'E''x'' $$ $1 %1 /*'", "E'x' $$ $1 %1 /*"},
      {kUtf8 + "'\\", " E'" + kUtf8 + "''\\\\'", kUtf8 + "'\\"},
      {std::string("ab\0'cd", 6), "'ab'", "ab"},
  };
  vkPgDb::vkPostgreConnection connection(vkpgtest::Parameters());
  ASSERT_TRUE(connection.open()) << connection.getLastError();
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  // The E form must not depend on the server's reading of plain literals.
  for (const char* setting : {"on", "off"}) {
    ASSERT_TRUE(query.execSynchronous(std::string("SET standard_conforming_strings = ") + setting));
    for (const QuotingCase& c : cases) {
      SCOPED_TRACE(setting + std::string(" ") + c.quoted);
      EXPECT_EQ(ToQuottedAndEscapedString(c.text), c.quoted);
      ASSERT_TRUE(query.execSynchronous("SELECT " + ToQuottedAndEscapedString(c.text) + "::text"))
          << query.getLastErrorMsg();
      EXPECT_EQ(query.getResult().getValueAsText(0, 0), c.roundTrip);
    }
  }
}

TEST(PgQuoting, IdentifiersStayOneNameWithTheirCase) {
  ZQ_NEED_PG();
  const QuotingCase cases[] = {
      {"MorvantaProxy", "\"MorvantaProxy\"", "MorvantaProxy"},
      {"we\"ird", "\"we\"\"ird\"", "we\"ird"},
      {"a b; DROP TABLE x; --", "\"a b; DROP TABLE x; --\"", "a b; DROP TABLE x; --"},
      {"it's\\", "\"it's\\\"", "it's\\"},
      {kUtf8, "\"" + kUtf8 + "\"", kUtf8},
      {std::string("cut\0here", 8), "\"cut\"", "cut"},
  };
  vkPgDb::vkPostgreConnection connection(vkpgtest::Parameters());
  ASSERT_TRUE(connection.open()) << connection.getLastError();
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuotedIdentifier(c.text), c.quoted);
    ASSERT_TRUE(query.execSynchronous("CREATE TEMP TABLE " + QuotedIdentifier(c.text) +
                                      " (a int); SELECT relname FROM pg_class WHERE relpersistence = 't' AND "
                                      "relname = " + ToQuottedAndEscapedString(c.roundTrip)))
        << query.getLastErrorMsg();
    EXPECT_EQ(query.getResult().getRowCount(), 1);
    EXPECT_EQ(query.getResult().getValueAsText(0, 0), c.roundTrip);
  }
}

}  // namespace
