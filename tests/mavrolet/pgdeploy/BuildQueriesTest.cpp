// Identity cards, geometry ids and transforms of a published build
// (PublishedBuildFixture.h), with the answers worked out by hand from its structure.

#include <gtest/gtest.h>

#include <string>

#include "PublishedBuildFixture.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"

namespace {

using zqtest::PgError;
using zqtest::PgExec;
using zqtest::PgListing;
using zqtest::PgParameters;

// The card's columns as text, documents decoded.
const char kCardColumns[] =
    "rinstanceid, rdepth, convert_from(rpartmd, 'UTF8'), convert_from(rlinkmd, 'UTF8'), rpartmdid, rlinkmdid,"
    " rstatusbitfield, rannotviewids, rannoviewnames, rannotscount, rannotstype, rannotsrasters, risinstanceleaf,"
    " array(SELECT convert_from(d, 'UTF8') FROM unnest(rattacheddocs) d)";

// Gives each test its own published build to query. gtest makes a new fixture object and runs
// SetUp for every test, so a test may insert rows, revoke rights or cut off the index in its build
// without changing what the next one expects.
class BuildQueriesTest : public zqtest::builddb::BuildDbTestBase {
 protected:
  // The generation and build names are drawn afresh here, before the database is made under them.
  // The ASSERT is fatal, so when the build cannot be made the test body does not run, and the
  // output gathered on the way is printed as the reason.
  void SetUp() override {
    ZQ_NEED_PG();
    mGeneration = zqtest::UniqueName("bq_gen");
    mBuild = zqtest::UniqueName("bq_build");
    std::string output;
    ASSERT_TRUE(zqtest::builddb::MakePublishedBuildDb(mKnife, mGeneration, mBuild, output)) << output;
  }
  // Lists the card of one instance, a row for each step of its chain, with the fields parted by |
  // and nulls shown as <NULL>. The prefix is SQL put in front of the SELECT in the same call, so a
  // SET ROLE or an INSERT in it already holds when the function runs; it must end with its own
  // semicolon.
  std::string card(int instance, bool annotations, const std::string& prefix = "") {
    return PgListing(mBuild, prefix + "SELECT " + kCardColumns + " FROM \"Metadata\".getCompleteIdCardFromPartInstanceId(" +
                               std::to_string(instance) + ", " + (annotations ? "true" : "false") + ")");
  }
};

// Pins the argument names, the result columns and their order, which callers depend on. The names
// in the IN list are lower case because PostgreSQL folds unquoted identifiers, so
// getXFormOfInstance is stored as getxformofinstance, while the schema keeps its capital and must
// be quoted.
TEST_F(BuildQueriesTest, FunctionsAndTheirResults) {
  EXPECT_EQ(PgListing(mBuild, "SELECT p.proname, pg_get_function_arguments(p.oid), pg_get_function_result(p.oid)"
                            " FROM pg_proc p WHERE p.pronamespace = '\"Metadata\"'::regnamespace"
                            " AND p.proname IN ('getidcardsfrompartids', 'getcompleteidcardfrompartinstanceids',"
                            " 'getcompleteidcardfrompartinstanceid', 'getgeometryinstanceidsmixarrayfrompartid',"
                            " 'getgeometryinstanceidsmixarrayfrompartinstanceidmixarray', 'getxformofinstance')"
                            " ORDER BY 1"),
            "getcompleteidcardfrompartinstanceid|pinstanceid integer, pgetannotview boolean|"
            "TABLE(rinstanceid integer, rdepth smallint, rpartmd bytea, rlinkmd bytea, rpartmdid text, rlinkmdid text,"
            " rstatusbitfield smallint, rannotviewids integer[], rannoviewnames text[], rannotscount integer[],"
            " rannotstype integer[], rannotsrasters text[], risinstanceleaf boolean, rattacheddocs bytea[])\n"
            "getcompleteidcardfrompartinstanceids|pinstanceid integer[], pgetannotview boolean|"
            "TABLE(rinstancegrpid integer, rinstanceid integer, rdepth smallint, rpartmd bytea, rlinkmd bytea,"
            " rpartmdid text, rlinkmdid text, rstatusbitfield smallint, rannotviewids integer[], rannoviewnames text[],"
            " rannotscount integer[], rannotstype integer[], rannotsrasters text[], risinstanceleaf boolean,"
            " rattacheddocs bytea[])\n"
            "getgeometryinstanceidsmixarrayfrompartid|ppartid integer|integer[]\n"
            "getgeometryinstanceidsmixarrayfrompartinstanceidmixarray|ppartinstanceids integer[]|integer[]\n"
            "getidcardsfrompartids|ppartid integer[]|TABLE(rpartid integer, rpartmd bytea, rpartmddocid text)\n"
            "getxformofinstance|piid integer|bytea[]");
}

// From the root down to the instance; the leaf flag is the asked instance's on every
// row; annotation views only when asked for and on annotated instances.
TEST_F(BuildQueriesTest, IdentityCardOfOneInstance) {
  // Stands for the five annotation columns, rannotviewids to rannotsrasters, when a row carries no
  // views: they are null, not empty arrays. The attached documents differ, being {} when there are
  // none.
  const std::string noAnnotations = "<NULL>|<NULL>|<NULL>|<NULL>|<NULL>";
  // Instance 2 hangs under 7, which hangs under the root 6, so the depths run 0, 1, 2. The last
  // row has the link id link-4 but a null link document: an id is returned even when its document
  // is not found.
  EXPECT_EQ(card(2, true),
            "6|0|partmetadata:part-100|linkmetadata:link-0|part-100|link-0|101|" + noAnnotations + "|t|{}\n"
            "7|1|partmetadata:part-101|linkmetadata:link-1|part-101|link-1|69|" + noAnnotations +
                "|t|{attacheddocument:attached-2}\n"
            "2|2|partmetadata:part-104|<NULL>|part-104|link-4|193|" + noAnnotations + "|t|{attacheddocument:attached-1}");
  // The five arrays run in parallel, one position for each view: view 70 is front with 3
  // annotations of type 1 and rasters {1,2}, view 71 is side with 1 annotation of type 2 and no
  // rasters. Each raster list is a text element, hence the inner quotes.
  const std::string views = "{70,71}|{front,side}|{3,1}|{1,2}|{\"{1,2}\",\"{}\"}";
  const std::string viewsAndNone = "{70,71,NULL}|{front,side,NULL}|{3,1,NULL}|{1,2,NULL}|{\"{1,2}\",\"{}\",NULL}";
  // Instances 8 and 4 are both of part 102, and the views belong to the part, so the same arrays
  // stand on both rows. The root's part has none and stays null although annotations were asked
  // for.
  EXPECT_EQ(card(4, true),
            "6|0|partmetadata:part-100|linkmetadata:link-0|part-100|link-0|101|" + noAnnotations + "|t|{}\n"
            "8|1|partmetadata:part-102|linkmetadata:link-2|part-102|link-2|325|" + views + "|t|{}\n"
            "4|2|partmetadata:part-102|<NULL>|part-102|link-4|258|" + views + "|t|{}");
  // An annotation document of the part without views keeps its place, with null fields.
  EXPECT_EQ(card(4, true, "INSERT INTO \"Metadata\".\"AnnotationDoc2Part\" VALUES (9, 102);"),
            "6|0|partmetadata:part-100|linkmetadata:link-0|part-100|link-0|101|" + noAnnotations + "|t|{}\n"
            "8|1|partmetadata:part-102|linkmetadata:link-2|part-102|link-2|325|" + viewsAndNone + "|t|{}\n"
            "4|2|partmetadata:part-102|<NULL>|part-102|link-4|258|" + viewsAndNone + "|t|{}");
  // The same chain as above with the flag off: only the five annotation columns change, to null.
  EXPECT_EQ(card(4, false),
            "6|0|partmetadata:part-100|linkmetadata:link-0|part-100|link-0|101|" + noAnnotations + "|t|{}\n"
            "8|1|partmetadata:part-102|linkmetadata:link-2|part-102|link-2|325|" + noAnnotations + "|t|{}\n"
            "4|2|partmetadata:part-102|<NULL>|part-102|link-4|258|" + noAnnotations + "|t|{}");
  // A node: false on every row, the root's included; the root alone is its own chain.
  EXPECT_EQ(card(8, false),
            "6|0|partmetadata:part-100|linkmetadata:link-0|part-100|link-0|101|" + noAnnotations + "|f|{}\n"
            "8|1|partmetadata:part-102|linkmetadata:link-2|part-102|link-2|325|" + noAnnotations + "|f|{}");
  EXPECT_EQ(card(6, false), "6|0|partmetadata:part-100|linkmetadata:link-0|part-100|link-0|101|" + noAnnotations + "|f|{}");
  // The index has no document for part-105 or link-6, yet the row for instance 5 is kept with both
  // ids and null documents. A missing document must not shorten the chain.
  EXPECT_EQ(card(5, false),
            "6|0|partmetadata:part-100|linkmetadata:link-0|part-100|link-0|101|" + noAnnotations + "|t|{}\n"
            "8|1|partmetadata:part-102|linkmetadata:link-2|part-102|link-2|325|" + noAnnotations + "|t|{}\n"
            "5|2|<NULL>|<NULL>|part-105|link-6|0|" + noAnnotations + "|t|{}");
  // An unknown instance gives an empty listing.
  EXPECT_EQ(card(999, true), "");
}

// Instances without a leaf have the interval (0, 0), which holds no ancestor: their
// chain follows the parents, and never takes in another leafless instance.
TEST_F(BuildQueriesTest, InstancesWithoutLeavesFollowTheirParents) {
  // Adds instance 9, of part 103, under node 7 with the interval (0, 0), the second such instance
  // beside 11. The transform row joins part 101, the part of the parent 7, with link 5, the link
  // of the new instance; without it the second step of the transforms below would have no matrix.
  ASSERT_TRUE(PgExec(mBuild, "INSERT INTO \"Metadata\".\"PartInstancesNodes\" (instanceid, parentid, partid, subleafmin,"
                             " subleafmax, depth, statusbitfield, linkid, geometryinstanceid)"
                             " VALUES (9, 7, 103, 0, 0, 2, 8, 5, 0);"
                             "INSERT INTO \"Metadata\".\"PartsChildsXform\" VALUES (101, 5, '\\x0115')"));
  // 11 shares the interval (0, 0) with 9, so a chain found by comparing intervals alone could take
  // it in. Following parentid gives 9, 7, 6, listed from the root, and the leaf flag is false
  // because 9 has no leaf.
  EXPECT_EQ(PgListing(mBuild, "SELECT rinstanceid, rdepth, risinstanceleaf FROM"
                            " \"Metadata\".getCompleteIdCardFromPartInstanceId(9, false)"),
            "6|0|f\n7|1|f\n9|2|f");
  EXPECT_EQ(PgListing(mBuild, "SELECT rinstanceid FROM \"Metadata\".getCompleteIdCardFromPartInstanceId(11, false)"),
            "6\n11");
  // The root adds no matrix, so an instance at depth 2 has two and one at depth 1 has one.
  EXPECT_EQ(PgListing(mBuild, "SELECT array_to_string(\"Metadata\".getXFormOfInstance(9), ','),"
                            " array_to_string(\"Metadata\".getXFormOfInstance(11), ',')"),
            "\\x0701,\\x0115|\\x0705");
}

TEST_F(BuildQueriesTest, IdentityCardsOfSeveralInstancesInListOrder) {
  // rinstancegrpid repeats the asked id on each row of its chain, which lets a caller split the
  // result again. The root 6 therefore comes twice, and its leaf flag follows the group: true
  // under leaf 4, false under node 7.
  EXPECT_EQ(PgListing(mBuild, "SELECT rinstancegrpid, rinstanceid, rdepth, rpartmdid, risinstanceleaf,"
                            " cardinality(rattacheddocs), rannotviewids FROM"
                            " \"Metadata\".getCompleteIdCardFromPartInstanceIds('{4,7}', true)"),
            "4|6|0|part-100|t|0|<NULL>\n4|8|1|part-102|t|0|{70,71}\n4|4|2|part-102|t|0|{70,71}\n"
            "7|6|0|part-100|f|0|<NULL>\n7|7|1|part-101|f|1|<NULL>");
  // An empty list gives no rows and no error, unlike getidcardsfrompartids.
  EXPECT_EQ(PgListing(mBuild, "SELECT count(*) FROM \"Metadata\".getCompleteIdCardFromPartInstanceIds('{}', true)"), "0");
}

// A client of the build runs the cards under its own login, whose temporary tables
// need the build role's TEMPORARY right.
TEST_F(BuildQueriesTest, IdentityCardUnderAClientLogin) {
  mLogin = zqtest::UniqueName("bq_login");
  ASSERT_TRUE(PgExec(mBuild, zqtest::builddb::MakeClientLoginSql(mLogin, mBuild)));
  const std::string setRole = "SET ROLE " + vkPgDb::QuotedIdentifier(mLogin) + ";";
  // The card read under the client login is compared with the one read without the role change, so
  // this check needs no expected text of its own.
  EXPECT_EQ(card(1, false, setRole), card(1, false));
  // Instances 1 and 2 both have a chain of three, through 7 to 6, which makes 3 + 3 = 6 rows.
  EXPECT_EQ(PgListing(mBuild, setRole + "SELECT count(*) FROM \"Metadata\".getCompleteIdCardFromPartInstanceIds('{1,2}', true)"),
            "6");
  // Without the build role's right the temporary tables cannot be made.
  ASSERT_TRUE(PgExec(mBuild, "REVOKE TEMPORARY ON DATABASE " + vkPgDb::QuotedIdentifier(mBuild) + " FROM " +
                                 vkPgDb::QuotedIdentifier("build_usr_" + mBuild)));
  // The login has the right through the role named build_usr_ plus the build name, so taking it
  // from that role is enough to stop the login. The message itself is looked for, so that a
  // failure of another kind does not pass.
  EXPECT_NE(PgError(mBuild, setRole + "SELECT * FROM \"Metadata\".getCompleteIdCardFromPartInstanceId(1, false)")
                .find("permission denied to create temporary tables"),
            std::string::npos);
}

// A document shared by parts gives a row for each, also for parts not asked for; a
// part whose document the index lacks gives none.
TEST_F(BuildQueriesTest, IdentityCardsOfParts) {
  const std::string columns = "SELECT rpartid, convert_from(rpartmd, 'UTF8'), rpartmddocid FROM ";
  // 106 was not asked for but shares the document part-104 with 104, so it gets a row; 105 was
  // asked for but has no document in the index, so it gets none.
  EXPECT_EQ(PgListing(mBuild, columns + "\"Metadata\".getidcardsfrompartids('{104,105}')"),
            "104|partmetadata:part-104|part-104\n106|partmetadata:part-104|part-104");
  // Rows come in order of part id, not in the order asked: 101, 100 gives 100, 101. 103 has no
  // document and drops out without an error.
  EXPECT_EQ(PgListing(mBuild, columns + "\"Metadata\".getidcardsfrompartids('{101,100,103}')"),
            "100|partmetadata:part-100|part-100\n101|partmetadata:part-101|part-101");
  // When no asked part is known, or none is asked for, the call fails instead of returning
  // nothing. PgError answers <no error> when the statement succeeds.
  EXPECT_NE(PgError(mBuild, "SELECT * FROM \"Metadata\".getidcardsfrompartids('{999}')"), "<no error>");
  EXPECT_NE(PgError(mBuild, "SELECT * FROM \"Metadata\".getidcardsfrompartids('{}')"), "<no error>");
  // The index itself cannot be reached here: the database's error comes through.
  ASSERT_TRUE(PgExec(mBuild, zqtest::builddb::UnreachableIndexSql()));
  // From here on the index is out of reach for this build, so the checks that read documents have
  // to stand above.
  EXPECT_NE(PgError(mBuild, "SELECT * FROM \"Metadata\".getidcardsfrompartids('{104}')")
                .find("foreign-data wrapper \"morvantapgfdw\" has no handler"),
            std::string::npos);
  // The card of an instance reads its documents from the same index and must also fail, not return
  // rows with null documents as it does for a document that is merely absent.
  EXPECT_NE(PgError(mBuild, "SELECT * FROM \"Metadata\".getCompleteIdCardFromPartInstanceId(1, false)")
                .find("foreign-data wrapper \"morvantapgfdw\" has no handler"),
            std::string::npos);
}

// Geometry ids come back sorted and without duplicates as a mix array, where a negative number
// closes a range begun by the number before it: {1,-3} is 1, 2, 3 and {0,2,-3} is 0, 2, 3. Nodes
// count through their leaves, so node 7 gives the geometries 1 and 3 of leaves 1 and 2, and 11,
// having no leaf, gives {}.
TEST_F(BuildQueriesTest, GeometryIdsAndTransforms) {
  struct Case {
    const char* call;
    const char* expected;
  };
  // The bytea arrays with content go through array_to_string because PostgreSQL's own array output
  // would quote each element and double its backslash. The root and an unknown instance both give
  // an empty array.
  const Case cases[] = {
      // Part 104: leaves 1, 2, 3 with geometries 1, 3, 2.
      {"getGeometryInstanceIdsMixArrayFromPartId(104)", "{1,-3}"},
      // Part 102: node 8 and leaf 4, leaves 3..5, geometries 2, 0, 0: zeros stay.
      {"getGeometryInstanceIdsMixArrayFromPartId(102)", "{0,2}"},
      {"getGeometryInstanceIdsMixArrayFromPartId(103)", "{}"},
      {"getGeometryInstanceIdsMixArrayFromPartId(999)", "{}"},
      // Mix arrays of instance ids: {7} node 7; {2,-4} instances 2..4; {5,8} leaf 5 and node 8.
      {"getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray('{7}')", "{1,3}"},
      {"getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray('{2,-4}')", "{0,2,-3}"},
      {"getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray('{5,8}')", "{0,2}"},
      {"getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray('{11}')", "{}"},
      // From the root's child down to the instance.
      {"array_to_string(\"Metadata\".getXFormOfInstance(2), ',')", "\\x0701,\\x0114"},
      {"array_to_string(\"Metadata\".getXFormOfInstance(5), ',')", "\\x0702,\\x0126"},
      {"array_to_string(\"Metadata\".getXFormOfInstance(7), ',')", "\\x0701"},
      {"getXFormOfInstance(6)", "{}"},
      {"getXFormOfInstance(999)", "{}"},
  };
  for (const Case& c : cases) {
    const std::string call = c.call;
    // rfind with position 0 only tests the start of the text. Calls wrapped in array_to_string
    // already name the schema inside, and that function is a built-in one, so putting "Metadata"
    // in front of it would not resolve; the bare calls get the schema here.
    const std::string sql = call.rfind("array_to_string", 0) == 0 ? "SELECT " + call : "SELECT \"Metadata\"." + call;
    // EXPECT lets the loop go on after a mismatch, and the call is printed to tell which case
    // failed.
    EXPECT_EQ(PgListing(mBuild, sql), c.expected) << call;
  }
}

}  // namespace
