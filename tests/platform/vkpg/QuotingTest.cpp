/*
 * Checks the helpers that put text into SQL as literals, identifiers and dollar-quoted bodies. The
 * tests for literals and identifiers compare the exact text a helper writes and then let a server
 * read it, because either check alone could miss a mistake. Values with a NUL are expected to make
 * the whole text fail at the server. The dollar-quote test works on strings alone and needs no
 * server.
 */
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

// Mixes characters of one, two, three and four bytes in UTF-8.
const std::string kUtf8 = "ünïcödé 日本語 🎉";

TEST(PgQuoting, LiteralsOfHostileTextReadBackUnchanged) {
  ZQ_NEED_PG();
  // Without a backslash the plain form is used and only quotes are doubled. With one, the E form
  // is used and backslashes are doubled too, so a backslash and a quote become E, a quote, two
  // backslashes, two quotes and the closing quote. The space in front keeps the E from joining a
  // word written directly before it.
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
  };
  vkPgDb::vkPostgreConnection connection(vkpgtest::Parameters());
  ASSERT_TRUE(connection.open()) << connection.getLastError();
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  // The E form must not depend on the server's reading of plain literals.
  for (const char* setting : {"on", "off"}) {
    // With the setting off, the server also reads backslashes in plain literals as escapes. The
    // same expected texts must hold under both settings.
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
  // Only the double quote is doubled, while single quotes and backslashes stay as they are. The
  // first case would come back in lower case if its quotes were missing.
  const QuotingCase cases[] = {
      {"MorvantaProxy", "\"MorvantaProxy\"", "MorvantaProxy"},
      {"we\"ird", "\"we\"\"ird\"", "we\"ird"},
      {"a b; DROP TABLE x; --", "\"a b; DROP TABLE x; --\"", "a b; DROP TABLE x; --"},
      {"it's\\", "\"it's\\\"", "it's\\"},
      {kUtf8, "\"" + kUtf8 + "\"", kUtf8},
  };
  vkPgDb::vkPostgreConnection connection(vkpgtest::Parameters());
  ASSERT_TRUE(connection.open()) << connection.getLastError();
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuotedIdentifier(c.text), c.quoted);
    // The SELECT comes last, so its rows are the result. It looks in this session's temporary
    // schema only. The server cuts names longer than 63 bytes by default, so a longer case would
    // not be found; the UTF-8 one has 26.
    ASSERT_TRUE(query.execSynchronous("CREATE TEMP TABLE " + QuotedIdentifier(c.text) +
                                      " (a int); SELECT relname FROM pg_class WHERE relnamespace = pg_my_temp_schema() AND "
                                      "relname = " + ToQuottedAndEscapedString(c.roundTrip)))
        << query.getLastErrorMsg();
    EXPECT_EQ(query.getResult().getRowCount(), 1);
    EXPECT_EQ(query.getResult().getValueAsText(0, 0), c.roundTrip);
  }
}

// Cut at its NUL, a value would name another row or object; written with the NUL
// as an escape, the statement fails at the server as a whole instead.
TEST(PgQuoting, ValuesHoldingANulAreRefusedByTheServer) {
  ZQ_NEED_PG();
  struct NulCase {
    std::string text;
    std::string quoted;
  };
  // The NUL is written with three octal digits so that a digit after it stays separate. In the
  // last case \0007 reads as a NUL and then the character 7, while \07 would be the single byte 7.
  const NulCase literals[] = {
      {std::string("ab\0'cd", 6), " E'ab\\000''cd'"},
      {std::string(1, '\0'), " E'\\000'"},
      {std::string("tail\0", 5), " E'tail\\000'"},
      {std::string("x\\\0" "7", 4), " E'x\\\\\\0007'"},
  };
  // Identifiers have no E form, so the U& form carries the NUL as four hexadecimal digits. A
  // backslash starts an escape there and has to be doubled, which the second case shows.
  const NulCase identifiers[] = {
      {std::string("cut\0here", 8), " U&\"cut\\0000here\""},
      {std::string("we\"ird\0\\", 8), " U&\"we\"\"ird\\0000\\\\\""},
  };
  vkPgDb::vkPostgreConnection connection(vkpgtest::Parameters());
  ASSERT_TRUE(connection.open()) << connection.getLastError();
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  // Runs on the shared query object and so replaces its result and error. The error of a refused
  // statement has to be checked before this is called.
  auto scalar = [&](const std::string& sql) {
    EXPECT_TRUE(query.execSynchronous(sql)) << query.getLastErrorMsg();
    return query.getResult().getValueAsText(0, 0);
  };
  for (const char* setting : {"on", "off"}) {
    ASSERT_TRUE(query.execSynchronous(std::string("SET standard_conforming_strings = ") + setting));
    for (const NulCase& c : literals) {
      SCOPED_TRACE(setting + std::string(" ") + c.quoted);
      EXPECT_EQ(ToQuottedAndEscapedString(c.text), c.quoted);
      // The row the cut value would name stays, and the statement before the
      // refused one in the same text does not run either.
      const std::string cut = c.text.substr(0, c.text.find('\0'));
      // Stores the value as it would look if cut, such as ab in the first case. A DELETE that lost
      // the rest of its value would hit exactly this row.
      ASSERT_TRUE(query.execSynchronous("CREATE TEMP TABLE nul_literal (a text); INSERT INTO nul_literal VALUES (" +
                                        ToQuottedAndEscapedString(cut) + ")"))
          << query.getLastErrorMsg();
      EXPECT_FALSE(query.execSynchronous("INSERT INTO nul_literal VALUES ('other'); DELETE FROM nul_literal WHERE a = " +
                                         ToQuottedAndEscapedString(c.text)));
      EXPECT_NE(query.getLastErrorMsg().find("invalid byte sequence for encoding \"UTF8\": 0x00"), std::string::npos)
          << query.getLastErrorMsg();
      // If the INSERT had run, the list would also hold other, as in ab,other. If a cut DELETE had
      // run, the row would be missing.
      EXPECT_EQ(scalar("SELECT string_agg(a, ',') FROM nul_literal"), cut);
      // A temporary table lives as long as the connection, so it must go before the next case
      // creates it again.
      ASSERT_TRUE(query.execSynchronous("DROP TABLE nul_literal"));
    }
    for (const NulCase& c : identifiers) {
      SCOPED_TRACE(setting + std::string(" ") + c.quoted);
      EXPECT_EQ(QuotedIdentifier(c.text), c.quoted);
      const std::string cut = c.text.substr(0, c.text.find('\0'));
      ASSERT_TRUE(query.execSynchronous("CREATE TEMP TABLE " + QuotedIdentifier(cut) + " (a int)"));
      // The table with the shortened name exists, so a cut name would drop it and succeed.
      EXPECT_FALSE(query.execSynchronous("DROP TABLE " + QuotedIdentifier(c.text)));
      EXPECT_NE(query.getLastErrorMsg().find("invalid Unicode escape value"), std::string::npos)
          << query.getLastErrorMsg();
      // Quoted twice, because to_regclass takes a text and reads it as a name. The identifier
      // quotes keep the name in one piece, and the literal quotes carry all of it into the call.
      EXPECT_EQ(scalar("SELECT to_regclass(" + ToQuottedAndEscapedString("pg_temp." + QuotedIdentifier(cut)) +
                       ") IS NOT NULL"),
                "t");
      ASSERT_TRUE(query.execSynchronous("DROP TABLE " + QuotedIdentifier(cut)));
    }
  }
}

}  // namespace

TEST(DollarQuoteTest, TheTagOccursNowhereInTheBodyNorAcrossItsEnd) {
  // In the fifth case the body ends in $zq, so a closing $zq$ would give $zq$zq$ and the server
  // would find the tag three characters too early. The next candidate, $zq1$, does not have this
  // overlap.
  const struct {
    const char* name;
    std::string body;
    const char* tag;
  } cases[] = {
      {"plain body", "BEGIN NULL; END", "$zq$"},
      {"empty body", "", "$zq$"},
      {"first tag inside", "x := '$zq$';", "$zq1$"},
      {"first two tags inside", "'$zq$' '$zq1$'", "$zq2$"},
      {"tag would start inside the body's end", "v := 1 $zq", "$zq1$"},
      {"anonymous and partial tags are no clash", "'$$' '$' '$zq' zq$", "$zq$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = vkPgDb::DollarQuoted(c.body);
    const std::string tag = c.tag;
    // For the plain body the tag has 4 characters and the body 15, so the closing tag must first
    // be found at position 19. The search below starts behind the opening tag, which it would
    // otherwise find at 0.
    EXPECT_EQ(quoted, tag + c.body + tag);
    // The server ends the body at the first tag after the opening one.
    EXPECT_EQ(quoted.find(tag, tag.size()), tag.size() + c.body.size());
  }
}
