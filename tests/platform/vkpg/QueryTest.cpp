/*
 * Checks running SQL on a connection and reading what comes back. The generic query takes a text
 * that may hold several statements, the binary query a statement with typed parameters, and both
 * give a result read by row and column. The tests follow values to the server and back, look at
 * what the connection is like after a failure, and pin down what error texts contain and what is
 * refused before sending. The PgQuery fixture opens a fresh connection for each test, so temporary
 * tables and settings do not pass from one test to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "PgTestSupport.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"

using vkPgDb::vkPostgreConnection;
using vkPgDb::vkPostgreSynchronousBinaryQuery;
using vkPgDb::vkPostgreSynchronousGenericQuery;
using PT = vkPgDb::vkPostgreSynchronousBinaryQuery::ParamType;

namespace {

class PgQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on an open
    // connection.
    ASSERT_TRUE(connection.open()) << connection.getLastError();
  }

  // The single value of a text query, "<failed>" when it fails.
  std::string scalar(const std::string& sql) {
    vkPostgreSynchronousGenericQuery query(connection);
    // The failure text can never equal an expected value such as "t", so a comparison fails and
    // shows the server's message.
    if (!query.execSynchronous(sql)) return "<failed> " + query.getLastErrorMsg();
    return query.getResult().getValueAsText(0, 0);
  }

  vkPostgreConnection connection{vkpgtest::Parameters()};
};

// Holds the values 0 to 255 once each, among them NUL, the quote, the backslash and bytes that are
// not valid UTF-8. Where char is signed, values above 127 turn negative, 255 into -1, but the byte
// stays the same.
std::vector<char> AllBytes() {
  std::vector<char> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
  return bytes;
}

TEST_F(PgQuery, ScalarParametersRoundTripUnchanged) {
  struct Case {
    std::string text;
    int32_t int4;
    int64_t int8;
    bool boolean;
    std::vector<char> bytes;
  };
  // The first case shows that empty text and empty bytes arrive as empty values and not as null.
  // The others bring the limits of both integer types, characters that mean something in SQL, and
  // a long text.
  const Case cases[] = {
      {"", 0, 0, false, {}},
      {"it's \"q\" back\\slash ; -- /* $1 %1", std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int64_t>::min(), true, {'\0', '\0', '\x01', '\''}},
      {"ünïcödé 日本語 🎉", std::numeric_limits<int32_t>::max(),
       std::numeric_limits<int64_t>::max(), false, AllBytes()},
      {std::string(100000, 'x'), -1, -1, true, {'\0'}},
  };
  // One object runs all the cases, so anything kept from an earlier case would show. The last
  // case, for example, sends a single byte after one that sent 256.
  vkPostgreSynchronousBinaryQuery query(connection);
  for (const Case& c : cases) {
    // Keeps the label short for the case with 100000 characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    // The two octet_length columns are counted by the server, so they show what arrived there,
    // apart from how the value is read back. Parameters count from 1 and result columns from 0, so
    // $5 is column 4 and its length is column 6.
    query.setStatement("SELECT $1, $2, $3, $4, $5, octet_length($1), octet_length($5)",
                       {PT::Text, PT::Int4, PT::Int8, PT::Boolean, PT::Bytea});
    ASSERT_TRUE(query.setParameterValueAsText(1, c.text));
    ASSERT_TRUE(query.setParameterValueAsInt32(2, c.int4));
    ASSERT_TRUE(query.setParameterValueAsInt64(3, c.int8));
    ASSERT_TRUE(query.setParameterValueAsBoolean(4, c.boolean));
    ASSERT_TRUE(query.setParameterValueAsBytea(5, c.bytes));
    ASSERT_TRUE(query.exec()) << query.getLastErrorMsg();
    const vkPgDb::vkPostgreResult& result = query.getResult();
    ASSERT_EQ(result.getRowCount(), 1);
    EXPECT_EQ(result.getColumnCount(), 7);
    EXPECT_EQ(result.getValueAsText(0, 0), c.text);
    EXPECT_FALSE(result.isValueNull(0, 0));
    EXPECT_EQ(result.getValueAsInt32(0, 1), c.int4);
    EXPECT_EQ(result.getValueAsInt64(0, 2), c.int8);
    EXPECT_EQ(result.getValueAsBool(0, 3), c.boolean);
    // Filled beforehand to show that reading replaces the content instead of appending. In the
    // first case the vector must end up empty.
    std::vector<char> bytes{'s', 't', 'a', 'l', 'e'};
    EXPECT_TRUE(result.getValueAsBytea(0, 4, bytes));
    EXPECT_EQ(bytes, c.bytes);
    // size() counts bytes, as octet_length does, so this also holds for text with characters of
    // several bytes.
    EXPECT_EQ(result.getValueAsInt64(0, 5), int64_t(c.text.size()));
    EXPECT_EQ(result.getValueAsInt64(0, 6), int64_t(c.bytes.size()));
  }
}

TEST_F(PgQuery, TextArrayParameterKeepsEveryElement) {
  // An array without elements and an array with one empty string must stay different. The third
  // list uses characters and words that mean something in the server's text form of an array, such
  // as the comma, braces, quotes and NULL.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"a,b", "{c}", "\"q\"", "back\\slash", "NULL", " sp ", "it's", "ü🎉", "}{,\"\\"},
  };
  vkPostgreSynchronousBinaryQuery query(connection);
  for (const std::vector<std::string>& elements : cases) {
    SCOPED_TRACE(elements.size());
    // cardinality gives 0 for the empty array and 1 for the array with one empty string.
    // array_lower gives null for an empty array and otherwise 1, the usual first index.
    query.setStatement("SELECT cardinality($1), array_lower($1, 1)", {PT::TextArray});
    ASSERT_TRUE(query.setParameterValueAsTextArray(1, elements));
    ASSERT_TRUE(query.exec()) << query.getLastErrorMsg();
    EXPECT_EQ(query.getResult().getValueAsInt64(0, 0), int64_t(elements.size()));
    if (elements.empty()) {
      EXPECT_TRUE(query.getResult().isValueNull(0, 1));
    } else {
      EXPECT_EQ(query.getResult().getValueAsInt32(0, 1), 1);
    }

    // The ordinal number lets the rows come back in element order, so they can be compared by
    // index. The second column is needed because a null also reads as an empty text, and because
    // the element spelled NULL must stay a text.
    query.setStatement("SELECT x, x IS NULL FROM unnest($1) WITH ORDINALITY AS t(x, n) ORDER BY n", {PT::TextArray});
    ASSERT_TRUE(query.setParameterValueAsTextArray(1, elements));
    ASSERT_TRUE(query.exec()) << query.getLastErrorMsg();
    ASSERT_EQ(query.getResult().getRowCount(), int(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(query.getResult().getValueAsText(int(i), 0), elements[i]);
      EXPECT_FALSE(query.getResult().getValueAsBool(int(i), 1));
    }
  }
}

TEST_F(PgQuery, UnsetParameterIsNullAndReadsOutsideTheResultGiveDefaults) {
  vkPostgreSynchronousBinaryQuery query(connection);
  // Parameter 1 is never set successfully, so it goes out as null in both places where the
  // statement uses it.
  query.setStatement("SELECT $1, $2, $1 IS NULL", {PT::Text, PT::Int8});
  EXPECT_FALSE(query.setParameterValueAsInt32(1, 5)) << "declared as text";
  // Parameters run from 1 to 2 here, so 0 and 3 are just outside on either side. The refused calls
  // must not disturb the statement, which still runs below.
  EXPECT_FALSE(query.setParameterValueAsText(0, "x"));
  EXPECT_FALSE(query.setParameterValueAsInt64(3, 1));
  ASSERT_TRUE(query.setParameterValueAsInt64(2, 42));
  ASSERT_TRUE(query.exec()) << query.getLastErrorMsg();

  const vkPgDb::vkPostgreResult& result = query.getResult();
  ASSERT_EQ(result.getRowCount(), 1);
  EXPECT_TRUE(result.isValueNull(0, 0));
  // A null reads as an empty text or as 0, so only isValueNull tells it apart from a real empty
  // value.
  EXPECT_EQ(result.getValueAsText(0, 0), "");
  EXPECT_EQ(result.getValueAsInt64(0, 0), 0);
  EXPECT_EQ(result.getValueAsInt64(0, 1), 42);
  EXPECT_TRUE(result.getValueAsBool(0, 2));

  // The result has 1 row and 3 columns. Row 1 and column 3 are therefore the first ones past the
  // end, and the other cells are negative or far outside.
  for (const auto& cell : {std::pair<int, int>{1, 0}, {0, 3}, {-1, 0}, {0, -1}, {1000, 1000}}) {
    EXPECT_TRUE(result.isValueNull(cell.first, cell.second));
    EXPECT_EQ(result.getValueAsText(cell.first, cell.second), "");
    EXPECT_FALSE(result.getValueAsBool(cell.first, cell.second));
    EXPECT_EQ(result.getValueAsInt32(cell.first, cell.second), 0);
    EXPECT_EQ(result.getValueAsInt64(cell.first, cell.second), 0);
    // Filled beforehand, because a failed read must also empty the vector.
    std::vector<char> bytes{'x'};
    EXPECT_FALSE(result.getValueAsBytea(cell.first, cell.second, bytes));
    EXPECT_TRUE(bytes.empty());
  }
  // A result with no query behind it has to answer as well.
  EXPECT_EQ(vkPgDb::vkPostgreResult().getRowCount(), 0);
}

TEST_F(PgQuery, NumbersAndBooleansAreReadFromTheirExactText) {
  vkPostgreSynchronousGenericQuery query(connection);
  // The literals have no numeric or boolean type, so the server returns their characters as they
  // stand and the readers have to interpret them.
  ASSERT_TRUE(query.execSynchronous("SELECT '4x', '2147483648', '-2147483648', 't', 'f', 'true', '', ' 7'"))
      << query.getLastErrorMsg();
  const vkPgDb::vkPostgreResult& result = query.getResult();
  // The trailing letter spoils the whole value, which gives 0 and not 4.
  EXPECT_EQ(result.getValueAsInt64(0, 0), 0);
  // 2147483648 is one more than the largest int32_t, so the 32-bit reader gives 0 instead of a
  // wrapped number. The 64-bit reader returns the same text in full, and -2147483648 still fits in
  // 32 bits.
  EXPECT_EQ(result.getValueAsInt32(0, 1), 0) << "out of the int4 range";
  EXPECT_EQ(result.getValueAsInt64(0, 1), 2147483648LL);
  EXPECT_EQ(result.getValueAsInt32(0, 2), std::numeric_limits<int32_t>::min());
  EXPECT_TRUE(result.getValueAsBool(0, 3));
  EXPECT_FALSE(result.getValueAsBool(0, 4));
  // The server writes booleans as t and f. The word true is not one of these and reads as false.
  EXPECT_FALSE(result.getValueAsBool(0, 5));
  EXPECT_EQ(result.getValueAsInt32(0, 6), 0);
  EXPECT_EQ(result.getValueAsInt32(0, 7), 7) << "as strtol reads it";
}

TEST_F(PgQuery, SeveralStatementsRunAsOneTextAndFailAsAWhole) {
  vkPostgreSynchronousGenericQuery query(connection);
  ASSERT_TRUE(query.execSynchronous(
      "CREATE TEMP TABLE multi(a int); INSERT INTO multi VALUES (1),(2); INSERT INTO multi VALUES (3);\n"
      "SELECT a FROM multi ORDER BY a"))
      << query.getLastErrorMsg();
  // The result belongs to the last statement of the text, the SELECT. Its rows hold 1, 2 and 3, so
  // row 2 has the value 3.
  ASSERT_EQ(query.getResult().getRowCount(), 3);
  EXPECT_EQ(query.getResult().getValueAsInt32(2, 0), 3);
  EXPECT_EQ(query.getLastErrorMsg(), "");

  // Statements sent as one text form a single transaction unless the text says otherwise. The
  // division by zero therefore also undoes the table and the row made before it.
  EXPECT_FALSE(query.execSynchronous("CREATE TEMP TABLE undone(a int); INSERT INTO undone VALUES (1); SELECT 1/0"));
  EXPECT_NE(query.getLastErrorMsg().find("division by zero"), std::string::npos) << query.getLastErrorMsg();
  // The three rows of the earlier success must not remain readable after a failure.
  EXPECT_EQ(query.getResult().getRowCount(), 0);
  // to_regclass gives null for a name that does not exist instead of raising an error, so the
  // check itself can succeed.
  EXPECT_EQ(scalar("SELECT to_regclass('pg_temp.undone') IS NULL"), "t");

  EXPECT_TRUE(query.execSynchronous("")) << "an empty script is no error";
}

TEST_F(PgQuery, ConnectionStaysUsableAfterAFailedText) {
  struct Case {
    const char* label;
    const char* before;  // run first, succeeds
    const char* failing;
  };
  // The cases share one connection, so a state left behind by one would also disturb the next. In
  // the third, the COMMIT ends the first transaction and the failure falls into the second. The
  // two COPY texts are valid SQL but must still be reported as failures, with the connection ready
  // for the next statement.
  const Case cases[] = {
      {"own transaction in the text", nullptr, "BEGIN; CREATE TEMP TABLE left_over(a int); SELECT 1/0;"},
      {"transaction left open earlier", "BEGIN; CREATE TEMP TABLE left_over(a int)", "SELECT 1/0"},
      {"failure after COMMIT", nullptr, "BEGIN; COMMIT; BEGIN; CREATE TEMP TABLE left_over(a int); SELECT x FROM nowhere"},
      {"COPY from the client", "CREATE TEMP TABLE copy_target(a int)", "COPY copy_target FROM STDIN"},
      {"COPY to the client", nullptr, "COPY (SELECT 1) TO STDOUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vkPostgreSynchronousGenericQuery query(connection);
    if (c.before) {
      ASSERT_TRUE(query.execSynchronous(c.before)) << query.getLastErrorMsg();
    }
    EXPECT_FALSE(query.execSynchronous(c.failing));
    EXPECT_FALSE(query.getLastErrorMsg().empty());
    // Shows two things at once. The server refuses queries inside a failed transaction, so an
    // answer means the transaction was ended, and the null means it was rolled back with its
    // table.
    EXPECT_EQ(scalar("SELECT to_regclass('pg_temp.left_over') IS NULL"), "t");
    EXPECT_TRUE(connection.isOpen());
  }

  // The binary query shares the rule: its failure inside an open transaction.
  vkPostgreSynchronousGenericQuery generic(connection);
  ASSERT_TRUE(generic.execSynchronous("BEGIN; CREATE TEMP TABLE left_over(a int)"));
  vkPostgreSynchronousBinaryQuery binary(connection);
  binary.setStatement("SELECT 1/$1", {PT::Int4});
  // The divisor 0 is sent as a parameter, so the statement itself is valid and fails only when it
  // is executed.
  binary.setParameterValueAsInt32(1, 0);
  EXPECT_FALSE(binary.exec());
  EXPECT_EQ(scalar("SELECT to_regclass('pg_temp.left_over') IS NULL"), "t");
}

TEST_F(PgQuery, ErrorTextsNeverQuoteTheStatementBack) {
  vkPostgreSynchronousGenericQuery query(connection);
  // For an error with a position, libpq's usual message adds the line of the statement it points
  // at. Here that line would carry the literal into the error text.
  EXPECT_FALSE(query.execSynchronous("SELECT 'hunter2-secret' FROM no_such_table_vkpg"));
  EXPECT_NE(query.getLastErrorMsg().find("\"no_such_table_vkpg\" does not exist"), std::string::npos)
      << query.getLastErrorMsg();
  EXPECT_EQ(query.getLastErrorMsg().find("hunter2"), std::string::npos) << query.getLastErrorMsg();
  EXPECT_EQ(connection.getLastError().find("hunter2"), std::string::npos) << connection.getLastError();

  // Leaving the statement out must not cost the server's DETAIL line, which names the duplicate
  // key.
  EXPECT_FALSE(query.execSynchronous("CREATE TEMP TABLE dup(a int PRIMARY KEY); INSERT INTO dup VALUES (1),(1)"));
  EXPECT_NE(query.getLastErrorMsg().find("\nDETAIL:  Key (a)=(1) already exists."), std::string::npos)
      << query.getLastErrorMsg();
}

// libpq reads statement texts and connection values as C strings: whatever follows
// a NUL would be lost, so the layer refuses them before sending. Parameter values go
// with their lengths; a text value with a NUL reaches the server whole, which
// refuses it (text cannot hold a NUL).
TEST_F(PgQuery, NothingHoldingANulReachesTheServerCutShort) {
  // The length is given because a string built from the bare pointer would end at the NUL. It
  // counts 6 characters, the NUL and 4 more, which makes 11.
  const std::string nul("victim\0tail", 11);
  vkPostgreSynchronousGenericQuery generic(connection);
  // The 32 characters before the NUL are a complete statement. If the text were cut there, it
  // would succeed and create the table that the check below looks for.
  EXPECT_FALSE(generic.execSynchronous(std::string("CREATE TEMP TABLE nul_cut(a int)\0; junk", 39)));
  EXPECT_EQ(generic.getLastErrorMsg(), "the statement text holds a NUL byte");
  vkPostgreSynchronousBinaryQuery binary(connection);
  // Here the NUL is the last of 33 bytes, so nothing would be lost by a cut, yet the text is
  // refused all the same.
  binary.setStatement(std::string("CREATE TEMP TABLE nul_cut(a int)\0", 33), {});
  EXPECT_FALSE(binary.exec());
  EXPECT_EQ(binary.getLastErrorMsg(), "the statement text holds a NUL byte");
  EXPECT_EQ(scalar("SELECT to_regclass('pg_temp.nul_cut') IS NULL"), "t");

  // Cut at the NUL, the value would equal the literal and the query would succeed. Setting the
  // value is accepted, and the refusal comes only with exec.
  binary.setStatement("SELECT $1 = 'victim'", {PT::Text});
  ASSERT_TRUE(binary.setParameterValueAsText(1, nul));
  EXPECT_FALSE(binary.exec());
  EXPECT_NE(binary.getLastErrorMsg().find("invalid byte sequence for encoding \"UTF8\": 0x00"), std::string::npos)
      << binary.getLastErrorMsg();
  binary.setStatement("SELECT $1", {PT::TextArray});
  ASSERT_TRUE(binary.setParameterValueAsTextArray(1, {"a", nul}));
  EXPECT_FALSE(binary.exec());
  EXPECT_NE(binary.getLastErrorMsg().find("invalid byte sequence for encoding \"UTF8\": 0x00"), std::string::npos)
      << binary.getLastErrorMsg();

  // The value itself (here a password) never appears in the error.
  vkPgDb::vkPostgreConnectionParameters database = vkpgtest::Parameters(std::string("postgres\0x", 10));
  vkPgDb::vkPostgreConnectionParameters password = vkpgtest::Parameters();
  // The part before the NUL is the correct password, so a cut value would log in and hide the
  // loss. The database name above is built the same way, with an existing database in front.
  password.setPassword(zqtest::Pg().password + std::string("\0hunter2", 8));
  const std::pair<vkPgDb::vkPostgreConnectionParameters, std::string> refused[] = {
      {database, "the connection parameter dbname holds a NUL byte"},
      {password, "the connection parameter password holds a NUL byte"},
  };
  for (const auto& c : refused) {
    vkPostgreConnection other(c.first);
    bool libraryFlag = true;
    EXPECT_FALSE(other.open(&libraryFlag));
    EXPECT_FALSE(libraryFlag);
    EXPECT_EQ(other.getLastError(), c.second);
  }
}

TEST(PgConnection, OpenRefusesWhatItCannotUseAndAlwaysSpeaksUtf8) {
  ZQ_NEED_PG();
  vkPostgreConnection closed;
  // The query object can be built on a connection that was never opened. The failure comes when it
  // is run.
  vkPostgreSynchronousGenericQuery onClosed(closed);
  EXPECT_FALSE(onClosed.execSynchronous("SELECT 1"));
  EXPECT_FALSE(onClosed.getLastErrorMsg().empty());
  EXPECT_EQ(closed.getConnectionPool(), nullptr);

  // A database name is only a name, never read as further connection options.
  vkPostgreConnection injected(vkpgtest::Parameters("nosuchdb host=192.0.2.1 dbname=postgres"));
  bool libraryFlag = true;
  EXPECT_FALSE(injected.open(&libraryFlag));
  EXPECT_FALSE(libraryFlag);
  EXPECT_FALSE(injected.isOpen());
  // The error quotes the whole text as one name, which shows that no part of it was split off as
  // an option.
  EXPECT_NE(injected.getLastError().find("\"nosuchdb host=192.0.2.1 dbname=postgres\" does not exist"),
            std::string::npos)
      << injected.getLastError();
  // Messages from libpq end with a line break, which must not be passed on.
  EXPECT_NE(injected.getLastError().back(), '\n');

  // The client encoding ignores the environment.
  ASSERT_EQ(setenv("PGCLIENTENCODING", "LATIN1", 1), 0);
  vkPostgreConnection connection;
  // Sets the parameters after construction, the other way besides handing them to the constructor.
  connection.setParameters(vkpgtest::Parameters());
  // The result is kept so that the variable can be removed before the assertion. A failed
  // assertion leaves the test at once and would leave the variable set for later tests in the same
  // process.
  const bool opened = connection.open();
  unsetenv("PGCLIENTENCODING");
  ASSERT_TRUE(opened) << connection.getLastError();
  EXPECT_EQ(connection.getLastError(), "");
  vkPostgreSynchronousGenericQuery query(connection);
  ASSERT_TRUE(query.execSynchronous("SHOW client_encoding"));
  EXPECT_EQ(query.getResult().getValueAsText(0, 0), "UTF8");
  connection.close();
  EXPECT_FALSE(connection.isOpen());
  // The query still refers to the connection, so after close it has to fail as it would on one
  // never opened.
  EXPECT_FALSE(query.execSynchronous("SELECT 1"));
}

}  // namespace

namespace {

TEST_F(PgQuery, TextArrayResultsAreParsedFromTheServersForm) {
  vkPostgreSynchronousGenericQuery query(connection);
  // Without quotes, NULL is a null element, while 'NULL' is a text of four letters. The null
  // element becomes an empty string, so the caller cannot tell it from the empty element before
  // it.
  ASSERT_TRUE(query.execSynchronous(
      "SELECT ARRAY['plain', 'with space', 'quote\"back\\slash', '', NULL, 'NULL', '{brace}', 'a,b']::text[], "
      "'{}'::text[], NULL::text[], '{{a},{b}}'::text[]"));
  std::vector<std::string> out;
  ASSERT_TRUE(query.getResult().getValueAsTextArray(0, 0, out));
  EXPECT_EQ(out, (std::vector<std::string>{"plain", "with space", "quote\"back\\slash", "", "", "NULL", "{brace}",
                                           "a,b"}));
  EXPECT_TRUE(query.getResult().getValueAsTextArray(0, 1, out));
  // The vector still held eight elements from the read above, so an empty array must clear it and
  // yet count as success.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(query.getResult().getValueAsTextArray(0, 2, out));
  // An array with two dimensions does not fit into a flat list and is refused, like the null array
  // before it. The vector is left empty.
  EXPECT_FALSE(query.getResult().getValueAsTextArray(0, 3, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(PgQuery, PrimaryErrorMessageLeavesDetailAndContextOut) {
  vkPostgreSynchronousGenericQuery query(connection);
  // The block catches the division by zero and raises an error of its own, so the server's report
  // has a primary message, a detail and a context to keep apart.
  EXPECT_FALSE(query.execSynchronous(
      "DO $$BEGIN EXECUTE 'SELECT 1/0 AS secret_context'; EXCEPTION WHEN OTHERS THEN RAISE EXCEPTION 'outer' USING "
      "DETAIL = 'detail-text'; END$$"));
  EXPECT_EQ(query.getLastErrorPrimaryMsg(), "outer");
  EXPECT_NE(query.getLastErrorMsg().find("detail-text"), std::string::npos);
  EXPECT_TRUE(query.execSynchronous("SELECT 1"));
  // A later success clears the message, so it cannot be taken for an error of the current
  // statement.
  EXPECT_EQ(query.getLastErrorPrimaryMsg(), "");
}

TEST_F(PgQuery, ServerVersionAndScramVerifier) {
  const std::string version = connection.getServerMajorMinorVersion();
  // Dividing by 10000 gives the part before the dot, and the remainder gives the part after it,
  // without leading zeros.
  const std::string expected = scalar("SELECT current_setting('server_version_num')::int / 10000 || '.' || "
                                      "current_setting('server_version_num')::int % 10000");
  EXPECT_EQ(version, expected);
  std::string verifier;
  ASSERT_TRUE(connection.makeScramVerifier("pw", verifier));
  // Searching backwards from position 0 tests the beginning only. The rest cannot be compared with
  // a fixed text because the salt differs from run to run.
  EXPECT_EQ(verifier.rfind("SCRAM-SHA-256$4096:", 0), 0u);
  // The length 3 keeps the NUL in the password. The refusal must also empty the verifier left from
  // the call before.
  EXPECT_FALSE(connection.makeScramVerifier(std::string("p\0w", 3), verifier));
  EXPECT_TRUE(verifier.empty());
  vkPostgreConnection closed;
  EXPECT_EQ(closed.getServerMajorMinorVersion(), "");
  EXPECT_FALSE(closed.makeScramVerifier("pw", verifier));
}

}  // namespace
