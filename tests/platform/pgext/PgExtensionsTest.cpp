// The stand-in extensions of platform/pgext, as installed into the test server by
// scripts/test: each created at the version the schema scripts ask for, and their
// functions computing what their names say on small tables of cases.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "platform/vkpg/PgTestSupport.h"

namespace {

using zqtest::PgScalar;

// One row of a table. An expected text that starts with "<error" is matched as a prefix, and any
// other must equal the answer whole.
struct Case {
  const char* sql;       // one SELECT of one value
  const char* expected;  // its text, or the start of "<error: ..." for a refusal
};

// All tests share one scratch database, since creating it and its extensions once per suite is
// enough. Objects a test creates there, such as the foreign server below, stay until the suite
// ends.
class PgExtensionsTest : public ::testing::Test {
 protected:
  // Without a configured server this returns early and leaves sDatabase null, so no test body may
  // run in that case.
  static void SetUpTestSuite() {
    if (!zqtest::PgConfigured()) return;
    sDatabase = std::make_unique<vkpgtest::ScratchDatabase>("pgext");
    // The result is stored, not asserted, so that SetUp can report it for each test. The && keeps
    // the extensions from being attempted in a database that was not created.
    sCreated = sDatabase->created() &&
               zqtest::PgExec(sDatabase->name(),
                              "CREATE EXTENSION zarizadaruzizaroradirado VERSION '1.1';"
                              "CREATE EXTENSION rurudevovu3rurudazavi VERSION '1.0';"
                              "CREATE EXTENSION morvantapgfdw VERSION '2.0';");
  }
  static void TearDownTestSuite() { sDatabase.reset(); }
  // The server check comes first: with no server configured sCreated is still false, and the
  // assertion would report a missing server as broken extensions.
  void SetUp() override {
    ZQ_NEED_PG();
    ASSERT_TRUE(sCreated) << "the stand-in extensions could not be created (see platform/pgext/install)";
  }

  // EXPECT, not ASSERT, lets the remaining cases run after a mismatch, and the SQL in the message
  // tells which one failed.
  static void check(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const std::string got = PgScalar(sDatabase->name(), cases[i].sql);
      const std::string expected = cases[i].expected;
      // rfind with position 0 can match only at the start, so it is a "starts with" test. Whatever
      // the server adds after the expected words of an error is ignored.
      if (expected.rfind("<error", 0) == 0)
        EXPECT_EQ(got.rfind(expected, 0), 0u) << cases[i].sql << " gave " << got;
      else
        EXPECT_EQ(got, expected) << cases[i].sql;
    }
  }

  static std::unique_ptr<vkpgtest::ScratchDatabase> sDatabase;
  static bool sCreated;
};

std::unique_ptr<vkpgtest::ScratchDatabase> PgExtensionsTest::sDatabase;
bool PgExtensionsTest::sCreated = false;

// Sorting by name fixes the order of the list. A second installed version of an extension would
// add an entry and fail the comparison.
TEST_F(PgExtensionsTest, OnlyTheVersionsTheScriptsAskForExist) {
  EXPECT_EQ(PgScalar(sDatabase->name(),
                     "SELECT string_agg(name || ' ' || version, ',' ORDER BY name) FROM pg_available_extension_versions"
                     " WHERE name IN ('zarizadaruzizaroradirado','rurudevovu3rurudazavi','morvantapgfdw')"),
            "morvantapgfdw 2.0,rurudevovu3rurudazavi 1.0,zarizadaruzizaroradirado 1.1");
  // The backslash makes LIKE take the underscore literally instead of as "any character". DISTINCT
  // folds all matches into one name, so a single function in another schema would change the text.
  EXPECT_EQ(PgScalar(sDatabase->name(),
                     "SELECT string_agg(DISTINCT n.nspname, ',') FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
                     " WHERE p.proname LIKE 'zq\\_%'"),
            "public");
}

// A range array is a flat list of inclusive first,last pairs: {1,9,20,30} means 1..9 and 20..30.
// In the first case 1..3, 4..4 and 5..9 join because they are adjacent, 20..22 and 21..30 because
// they overlap, and the row with a NULL end adds nothing. Counting merges too: {1,5,3,8} covers
// 1..8, which is 8 ids and not 5 + 6. Excluding 1..2147483646 from the full int4 range checks that
// both limits survive without overflow.
TEST_F(PgExtensionsTest, RangeArraysUniteIntersectAndExclude) {
  // In zq_int4range_op the codes behave as 1 unite, 2 intersect, 3 exclude, and the second
  // argument is the group. Rows apply in ORDER BY order: 1..10 united with 20..25, less 5..19,
  // leaves 1..4 and 20..25. With k descending, 1..10 comes first and then loses 4..6, leaving 1..3
  // and 7..10. A NULL operand leaves the result as it was.
  const Case cases[] = {
      // Union of unordered, overlapping and adjacent intervals; no rows give {}.
      {"SELECT zq_int4range_agg(f, l) FROM (VALUES (5,9),(1,3),(4,4),(20,22),(21,30),(40,NULL)) v(f,l)", "{1,9,20,30}"},
      {"SELECT zq_int4range_agg(f, l ORDER BY f) FROM (VALUES (0,0),(2,2),(3,3)) v(f,l)", "{0,0,2,3}"},
      {"SELECT zq_int4range_agg(f, l) FROM (VALUES (1,2)) v(f,l) WHERE false", "{}"},
      {"SELECT zq_int4tomixarray_agg_optimized(i, 1001) FROM generate_series(0, 1000) i", "{0,-1000}"},
      {"SELECT zq_int4range_intersection('{1,10,20,30}', '{5,25}')", "{5,10,20,25}"},
      {"SELECT zq_int4range_intersection('{1,10}', '{11,20}')", "{}"},
      {"SELECT zq_int4range_intersection('{10,20,1,5}', '{5,10}')", "{5,5,10,10}"},
      {"SELECT zq_int4range_exclusion('{1,10,20,30}', '{5,6,10,21,30,30}')", "{1,4,7,9,22,29}"},
      {"SELECT zq_int4range_exclusion('{1,10}', '{}')", "{1,10}"},
      {"SELECT zq_int4range_exclusion('{1,10}', '{0,11}')", "{}"},
      {"SELECT zq_int4range_exclusion('{0,2147483647}', '{1,2147483646}')", "{0,0,2147483647,2147483647}"},
      {"SELECT zq_int4range_exclusion('{}', '{1,5}')", "{}"},
      {"SELECT zq_count_scalar_in_range_array('{0,0,2,5,7,7}')", "6"},
      {"SELECT zq_count_scalar_in_range_array('{1,5,3,8}')", "8"},
      {"SELECT zq_count_scalar_in_range_array('{}')", "0"},
      // Ordered operations: the first operand starts whatever its code.
      {"SELECT zq_int4range_op(o::int2, 257::int2, r ORDER BY k) FROM (VALUES"
       " (1,1,'{1,10}'::int4[]),(2,1,'{20,25}'),(3,3,'{5,19}')) v(k,o,r)", "{1,4,20,25}"},
      {"SELECT zq_int4range_op(o::int2, 1::int2, r ORDER BY k) FROM (VALUES"
       " (1,2,'{1,10}'::int4[]),(2,2,'{5,30}'),(3,1,NULL)) v(k,o,r)", "{5,10}"},
      {"SELECT zq_int4range_op(o::int2, 257::int2, r ORDER BY k DESC) FROM (VALUES"
       " (1,3,'{4,6}'::int4[]),(2,1,'{1,10}')) v(k,o,r)", "{1,3,7,10}"},
      {"SELECT zq_int4range_op(1::int2, 257::int2, r) FROM (VALUES ('{1,2}'::int4[])) v(r) WHERE false", "{}"},
      // Malformed sets are refused rather than read as something else.
      {"SELECT zq_int4range_intersection('{1,2,3}', '{1,2}')", "<error: ERROR:  range array of odd length 3"},
      {"SELECT zq_int4range_agg(f, l) FROM (VALUES (5,1)) v(f,l)", "<error: ERROR:  invalid interval [5,1]"},
      {"SELECT zq_int4range_op(o::int2, 1::int2, r ORDER BY k) FROM (VALUES (1,1,'{1,2}'::int4[]),(2,9,'{1,2}')) v(k,o,r)",
       "<error: ERROR:  unknown range operation 9"},
      // Groups are not evaluated: operands in different groups are refused, not combined in order.
      {"SELECT zq_int4range_op(1::int2, g::int2, r ORDER BY k) FROM (VALUES (1,257,'{1,10}'::int4[]),(2,258,'{5,6}')) v(k,g,r)",
       "<error: ERROR:  range operation group 258 after group 257"},
  };
  // The count must be taken here, while cases is still an array; inside check it is only a
  // pointer.
  check(cases, sizeof cases / sizeof cases[0]);
}

// A mix array writes a single id as itself and a run as its first id followed by its last id
// negated, so {0,2,-5,7} means 0, 2..5 and 7. Two neighbours already form a run: 6 and 7 become
// 6,-7. The sign carries meaning, which is why negative ids are refused and why a leading -3,
// having no first id before it, is malformed.
TEST_F(PgExtensionsTest, MixArraysAndTheirConversions) {
  // The aggregates accept unordered input and drop duplicates and NULLs. The second argument of
  // the optimized ones is an exclusive bound: with 8, id 7 is accepted and id 8 refused.
  const Case cases[] = {
      {"SELECT zq_range2mix_int4('{0,0,2,5,7,7}')", "{0,2,-5,7}"},
      {"SELECT zq_mix2range_int4('{0,2,-5,7}')", "{0,0,2,5,7,7}"},
      {"SELECT zq_mix2range_int4(zq_range2mix_int4('{3,3,9,1000,1002,1003}'))", "{3,3,9,1000,1002,1003}"},
      {"SELECT zq_range2mix_int4('{}')", "{}"},
      {"SELECT zq_mix2range_int4('{}')", "{}"},
      // A mix array read as a range array (a forgotten conversion) is not the same set.
      {"SELECT zq_range2mix_int4('{0,0,2,5,7,7}') = '{0,0,2,5,7,7}'::int4[]", "f"},
      {"SELECT zq_int4tomixarray_agg(x) FROM (VALUES (7),(0),(3),(2),(5),(4),(NULL),(3)) v(x)", "{0,2,-5,7}"},
      {"SELECT zq_int4tomixarray_agg(x) FROM (VALUES (1)) v(x) WHERE false", "{}"},
      {"SELECT zq_int4tomixarray_agg_optimized(x, 8) FROM (VALUES (0),(7),(6)) v(x)", "{0,6,-7}"},
      {"SELECT zq_int4torangearray_agg_optimized(x, 8) FROM (VALUES (0),(2),(3),(7)) v(x)", "{0,0,2,3,7,7}"},
      {"SELECT zq_int4torangearray_agg_optimized(x, 8) FROM (VALUES (1)) v(x) WHERE false", "{}"},
      {"SELECT zq_int4torangearray_agg_optimized(x, 8) FROM (VALUES (8)) v(x)", "<error: ERROR:  id 8 outside the bound 8"},
      // Bytes: 0, 2, -5 (a run 2..5), 7 as big-endian int4.
      {"SELECT zq_bytea2mix2rangearray('\\x0000000000000002fffffffb00000007'::bytea)", "{0,0,2,5,7,7}"},
      {"SELECT zq_bytea2mix2rangearray(''::bytea)", "{}"},
      {"SELECT zq_bytea2mix2rangearray('\\x000000'::bytea)", "<error: ERROR:  mix array bytes of length 3"},
      {"SELECT zq_mix2range_int4('{-3,4}')", "<error: ERROR:  malformed mix array at element 1"},
      {"SELECT zq_range2mix_int4('{-2,4}')", "<error: ERROR:  negative id -2"},
  };
  check(cases, sizeof cases / sizeof cases[0]);
}

// Packing puts the first id in the upper 32 bits and the last in the lower: 3 * 4294967296 + 9 =
// 12884901897. An inverted interval such as 9..3 is accepted but holds no id.
TEST_F(PgExtensionsTest, IdsInRangeArraysAndPackedIntervals) {
  // ^@> asks whether the left side holds the id. *@> asks whether the interval and the array share
  // an id: 3..6 falls in the gap between 1..2 and 7..9, while 3..7 touches 7. The case 1..20
  // against 5..6 overlaps although neither end of the interval lies in the array.
  const Case cases[] = {
      {"SELECT zq_range_pack(3, 9)", "12884901897"},
      {"SELECT zq_range_pack(0, 2147483647) ^@> 2147483647", "t"},
      {"SELECT zq_range_pack(3, 9) ^@> 9", "t"},
      {"SELECT zq_range_pack(3, 9) ^@> 2", "f"},
      {"SELECT zq_range_pack(9, 3) ^@> 5", "f"},
      {"SELECT '{1,3,7,9}'::int4[] ^@> 7", "t"},
      {"SELECT '{1,3,7,9}'::int4[] ^@> 5", "f"},
      {"SELECT '{}'::int4[] ^@> 0", "f"},
      {"SELECT zq_range_pack(3, 6) *@> '{1,2,7,9}'::int4[]", "f"},
      {"SELECT zq_range_pack(3, 7) *@> '{1,2,7,9}'::int4[]", "t"},
      {"SELECT zq_range_pack(1, 20) *@> '{5,6}'::int4[]", "t"},
      {"SELECT zq_range_pack(9, 3) *@> '{0,20}'::int4[]", "f"},
      {"SELECT zq_range_pack(3, 7) *@> '{}'::int4[]", "f"},
  };
  check(cases, sizeof cases / sizeof cases[0]);
}

// A box is 24 bytes: three minimums, then three maximums, as big-endian float4. It is valid when
// no minimum exceeds its maximum and all values are finite, so a single point passes. For NULL or
// a wrong length the validity check answers false, whereas the inside operator gives NULL or an
// error.
TEST_F(PgExtensionsTest, BoxesContainOverlapAndBound) {
  // ||@>|| is true when the left box lies inside the right one, the reverse of PostgreSQL's usual
  // @>. The value 1e-40 is below the normal float4 range and must still survive the round trip.
  const Case cases[] = {
      {"SELECT encode(zq_aabb('{1,-2,0,1.5,2,3}'), 'hex')", "3f800000c0000000000000003fc000004000000040400000"},
      {"SELECT zq_bytea2floatarray(zq_aabb('{-1.5,0,1e-40,2,3.25,4}'))", "{-1.5,0,1e-40,2,3.25,4}"},
      {"SELECT zq_bytea2floatarray(''::bytea)", "{}"},
      {"SELECT zq_aabb('{0,0,0,1,1}')", "<error: ERROR:  a box needs six values"},
      {"SELECT zq_aabb('{0,0,0,1,1,NULL}')", "<error: ERROR:  a box needs six values"},
      // Validity.
      {"SELECT zq_aabb_is_valid(zq_aabb('{0,0,0,1,1,1}'))", "t"},
      {"SELECT zq_aabb_is_valid(zq_aabb('{1,1,1,1,1,1}'))", "t"},
      {"SELECT zq_aabb_is_valid(zq_aabb('{0,2,0,1,1,1}'))", "f"},
      {"SELECT zq_aabb_is_valid(zq_aabb('{0,0,0,1,NaN,1}'))", "f"},
      {"SELECT zq_aabb_is_valid(zq_aabb('{-Infinity,0,0,1,1,1}'))", "f"},
      {"SELECT zq_aabb_is_valid(NULL)", "f"},
      {"SELECT zq_aabb_is_valid(substr(zq_aabb('{0,0,0,1,1,1}'), 1, 20))", "f"},
      // Inside (edges included), overlap (touching counts).
      {"SELECT zq_aabb('{0,0,0,1,1,1}') ||@>|| zq_aabb('{0,0,0,2,2,2}')", "t"},
      {"SELECT zq_aabb('{0,0,0,2,2,2}') ||@>|| zq_aabb('{0,0,0,1,1,1}')", "f"},
      {"SELECT zq_aabb('{0,0,0,1,1,2.5}') ||@>|| zq_aabb('{0,0,0,2,2,2}')", "f"},
      {"SELECT zq_aabb('{0,-0.5,0,1,1,1}') ||@>|| zq_aabb('{0,0,0,2,2,2}')", "f"},
      {"SELECT zq_aabb('{2,2,2,3,3,3}') ||~~|| zq_aabb('{0,0,0,2,2,2}')", "t"},
      {"SELECT zq_aabb('{2.5,0,0,3,1,1}') ||~~|| zq_aabb('{0,0,0,2,2,2}')", "f"},
      {"SELECT zq_aabb('{0,0,3,1,1,4}') ||~~|| zq_aabb('{0,0,0,2,2,2}')", "f"},
      {"SELECT zq_aabb('{-1,-1,-1,3,3,3}') ||~~|| zq_aabb('{0,0,0,2,2,2}')", "t"},
      {"SELECT (zq_aabb('{0,0,0,1,1,1}') ||@>|| NULL) IS NULL", "t"},
      {"SELECT zq_aabb('{0,0,0,1,1,1}') ||@>|| '\\x00'::bytea", "<error: ERROR:  a box has 24 bytes, got 1"},
      // The operators are not bytea concatenation.
      {"SELECT '\\x00'::bytea || '\\x01'::bytea", "\\x0001"},
      {"SELECT zq_bytea2floatarray(zq_aabb_enlarge(zq_aabb('{0,0,0,1,1,1}'), 0.5))", "{-0.5,-0.5,-0.5,1.5,1.5,1.5}"},
  };
  check(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(PgExtensionsTest, ForeignTablesAreMadeAndGrantedButNotRead) {
  const std::string& db = sDatabase->name();
  // ASSERT, because the queries below would fail for another reason if the table did not exist.
  ASSERT_TRUE(zqtest::PgExec(db,
                             "CREATE SERVER pgext_server FOREIGN DATA WRAPPER morvantapgfdw;"
                             "CREATE FOREIGN TABLE pgext_ft (docid text) SERVER pgext_server"
                             " OPTIONS (address '127.0.0.1', port '9200', indexlist 'idx');"
                             "GRANT SELECT ON pgext_ft TO public;"));
  const zqtest::SqlRows rows = zqtest::PgQuery(db, "SELECT * FROM pgext_ft");
  EXPECT_FALSE(rows.ok);
  EXPECT_NE(rows.error.find("foreign-data wrapper \"morvantapgfdw\" has no handler"), std::string::npos) << rows.error;
  // The message text does not carry the SQLSTATE, so the block catches the error and raises it
  // again with the code in its text.
  EXPECT_EQ(PgScalar(db, "DO $$ BEGIN PERFORM * FROM pgext_ft; EXCEPTION WHEN others THEN"
                         " RAISE EXCEPTION 'state %', SQLSTATE; END $$"),
            "<error: ERROR:  state 55000>");
}

}  // namespace
