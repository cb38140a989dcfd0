// Client sessions on a published build (PublishedBuildFixture.h): filters, solvers,
// visibility and conf contexts and the searches within them, with the answers worked
// out by hand from the fixture's structure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PublishedBuildFixture.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"

namespace {

using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgError;
using zqtest::PgExec;
using zqtest::PgListing;
using zqtest::PgParameters;
using zqtest::PgScalar;

// The server functions put this id into a schema name, so they insist on its form: braces around
// lower-case hexadecimal digits with dashes between the groups. The same digits with capitals or
// without the braces are refused, as SessionIdsOfAnotherFormAreRefused expects.
const char kSession[] = "{0123abcd-4567-89ef-0123-456789abcdef}";
// The session's schema as a quoted identifier, built on the same id as kSession, so the two must
// change together. The double quotes keep the capitals, braces and dashes, also inside the string
// cast to regnamespace. Comparisons with a name column, such as sequence_schema, take the bare
// name instead.
const char kSchema[] = "\"UserData_{0123abcd-4567-89ef-0123-456789abcdef}\"";

// Filter parameters, as a client sends them.
const char kFewParts[] = "ARRAY[convert_to('q-few', 'UTF8')]";       // leaves 1..2 and 5
// The elements are the query box, a flag byte and a float4 tolerance. Flag 0 accepts geometry that
// meets the box, flag 1 only geometry lying within it. Here the box 0..6 meets geometry 1 (0..1,
// leaf 1) and geometry 2 (starting at 5 on every axis, leaf 3).
const char kBoxMeeting13[] = "ARRAY[zq_aabb('{0,0,0,6,6,6}'), '\\x00', float4send(0)]";  // leaves 1 and 3

class SessionFiltersTest : public zqtest::builddb::BuildDbTestBase {
 protected:
  // Runs before each test, so every test has a build and a session of its own. The tests rely on
  // this when they expect object ids to start at 1 and when they delete or change rows of the
  // build. A failed assertion here keeps the test body from running on a half-made database.
  void SetUp() override {
    ZQ_NEED_PG();
    mGeneration = zqtest::UniqueName("sf_gen");
    mBuild = zqtest::UniqueName("sf_build");
    std::string output;
    ASSERT_TRUE(zqtest::builddb::MakePublishedBuildDb(mKnife, mGeneration, mBuild, output)) << output;
    ASSERT_TRUE(PgExec(mBuild, zqtest::builddb::OpenSessionSql(kSession)));
  }
  // A "Metadata" function whose first argument is the session id, and a query of it.
  std::string function(const std::string& name, const std::string& arguments, const std::string& session = kSession) {
    // The session id is quoted as a literal, but the arguments are spliced in as raw SQL, so
    // callers quote their own strings. The function name is left unquoted and folds to lower case,
    // which is why searchInMetadata reaches the searchinmetadata listed in the catalog.
    return "\"Metadata\"." + name + "(" + ToQuottedAndEscapedString(session) + (arguments.empty() ? "" : ", " + arguments) +
           ")";
  }
  // Selecting from the function, rather than calling it in the select list, spreads a table result
  // over columns. No semicolon is added, so callers that chain several calls in one string put it
  // between them.
  std::string call(const std::string& name, const std::string& arguments, const std::string& session = kSession) {
    return "SELECT * FROM " + function(name, arguments, session);
  }
  // Always speaks for kSession; a test that needs another session id goes through call() directly.
  // For filters_update the returned text matters: it is empty on success and holds the error when
  // the filter function fails.
  std::string scalar(const std::string& function, const std::string& arguments) {
    return PgScalar(mBuild, call(function, arguments));
  }
  // For errors that the server raises. An evaluation failure inside filters_update comes back as a
  // result instead, and is read with scalar().
  std::string error(const std::string& function, const std::string& arguments) {
    return PgError(mBuild, call(function, arguments));
  }
  // Reads the session's tables directly, past the session functions, to see what was cached. A
  // condition that matches several rows gives several lines.
  std::string row(const std::string& table, const std::string& columns, const std::string& where) {
    return PgListing(mBuild, "SELECT " + columns + " FROM " + kSchema + ".\"" + table + "\" WHERE " + where);
  }
  // Creates a filter and evaluates it at once, so that solvers find a stored result. The function
  // name is quoted here, while the parameters must already be an SQL array expression. The
  // returned id is text, ready to be spliced into later calls.
  std::string filter(const std::string& function, const std::string& parameters, bool invert = false) {
    const std::string id = scalar("filters_createfilter", ToQuottedAndEscapedString(function));
    EXPECT_EQ(scalar("filters_update", id + ", " + parameters + ", " + (invert ? "true" : "false")), "");
    return id;
  }
};

TEST_F(SessionFiltersTest, FunctionsAndTheirResults) {
  // Pins names, argument names, types and result columns, since clients depend on them. The
  // backslash makes the underscore literal in LIKE; without it "filters_%" would also accept any
  // other character in that place. The functions taking just a bytea[] and returning integer[] are
  // the ones a filter may name.
  EXPECT_EQ(PgListing(mBuild, "SELECT p.proname, pg_get_function_arguments(p.oid), pg_get_function_result(p.oid)"
                            " FROM pg_proc p WHERE p.pronamespace = '\"Metadata\"'::regnamespace"
                            " AND (p.proname LIKE 'filters\\_%' OR p.proname LIKE 'conf\\_%'"
                            " OR p.proname IN ('searchinmetadata', 'getinstancesofparts')) ORDER BY 1"),
            "conf_contextupdate|sessionid text, pcontextid bigint, pconfids text[]|TABLE(rgiids integer[])\n"
            "conf_createconfcontext|sessionid text|bigint\n"
            "filters_3dbox|functionparameters bytea[]|integer[]\n"
            "filters_allpartinstances|functionparameters bytea[]|integer[]\n"
            "filters_createfilter|sessionid text, functionname text|bigint\n"
            "filters_createsolver|sessionid text|bigint\n"
            "filters_createvisibilitycontext|sessionid text|bigint\n"
            "filters_getfiltercontent|sessionid text, pvisibilityctxid bigint, pconfctxid bigint, pfunctionname text,"
            " pfunctionparameters bytea[]|TABLE(rids integer[], rt text)\n"
            "filters_inittable|sessionid text|boolean\n"
            "filters_metadataelasticsearch|functionparameters bytea[]|integer[]\n"
            "filters_partinstanceidmixarray|functionparameters bytea[]|integer[]\n"
            "filters_searchcontextupdate|sessionid text, pcontextid bigint, psolverlist bigint[],"
            " psolveroplist smallint[], psolverranklist smallint[], pconfcontextid bigint, pinitwithall boolean|boolean\n"
            "filters_solve|sessionid text, psolverid bigint, pfilterlist bigint[], poplist smallint[],"
            " pfilterrank smallint[], pparentesisgrp smallint[], pconfctxid bigint, pvisibilityctxid bigint,"
            " preturnpartinstances boolean|TABLE(rgiids integer[], rpiids integer[], rtrianglecount bigint)\n"
            "filters_update|sessionid text, pfilterid bigint, pfunctionparameters bytea[], pinvert boolean|text\n"
            "getinstancesofparts|sessionid text, ppartids integer[], pvisibilityctx bigint, pconfctx bigint|"
            "TABLE(rpartid integer, rinstanceid integer, rgeomids integer[])\n"
            "searchinmetadata|sessionid text, pelasticsearchquery text, pelasticsourcefilter text, limitcount integer,"
            " visibilityctxid bigint, confctxid bigint, plimitresultstovisibilityctx boolean|TABLE(rpartid integer,"
            " rpartnumber text, rscore real, rdoccontent bytea, rinvisibilityctx boolean, rallgeomidsmixarray integer[])");
}

// The session's objects: one sequence for all, the five tables, a copy of the confs.
TEST_F(SessionFiltersTest, SessionTables) {
  // The sequence must step by one from 1, because SessionTables and ClientLoginRunsASession both
  // expect exact ids. The schema name is compared as plain text here, hence no double quotes
  // inside the literal.
  EXPECT_EQ(PgListing(mBuild, "SELECT increment, minimum_value, maximum_value, start_value FROM information_schema.sequences"
                            " WHERE sequence_schema = 'UserData_" + std::string(kSession) + "'"
                            " AND sequence_name = 'SequenceObjectId'"),
            "1|1|9223372036854775807|1");
  // One line per table, with the columns in their physical order, so a reordered column shows as a
  // difference just like a changed type, default or null rule. Restricting relkind to 'r' leaves
  // out the sequence and the indexes living in the same schema.
  EXPECT_EQ(PgListing(mBuild, "SELECT c.relname, string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) ||"
                            " CASE WHEN a.attnotnull THEN ' not null' ELSE '' END ||"
                            " coalesce(' default ' || pg_get_expr(d.adbin, d.adrelid), ''), ', ' ORDER BY a.attnum)"
                            " FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0"
                            " LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum"
                            " WHERE c.relnamespace = '" + std::string(kSchema) + "'::regnamespace AND c.relkind = 'r'"
                            " GROUP BY 1 ORDER BY 1"),
            "ConfCtx|ctxid bigint not null, partinstancesleavesrangecache integer[], partrangecache integer[],"
            " geometryinstancemixcache integer[], confids text[], conftimestamps timestamp without time zone[],"
            " cachetimestamp timestamp without time zone, updatetime interval\n"
            "Confs|confid text not null, json text not null, query text not null, partinstancesleavesrangecache integer[],"
            " cachetimestamp timestamp without time zone\n"
            "Filters|filterid bigint not null, functionname text not null, functionparameters bytea[], invertresult boolean"
            " default false, functionresultcache integer[], partinstancesleavesrangecache integer[], cachetimestamp"
            " timestamp without time zone, updatetime interval\n"
            "Solvers|solverid bigint not null, filterlist bigint[], oplist smallint[], filterranklist smallint[],"
            " parentesisgrp smallint[], filterstimestamp timestamp without time zone[], confctx bigint, confctxtimestamp"
            " timestamp without time zone, visibilityctx bigint, visibilityctxtimestamp timestamp without time zone,"
            " partinstancesleavesrangecache integer[], geometryinstanceidmixarraycache integer[], hdtrlcountcache bigint,"
            " cachetimestamp timestamp without time zone, updatetime interval\n"
            "VisibilityCtx|ctxid bigint not null, partinstancesleavesrangecache integer[], partrangecache integer[],"
            " cachetimestamp timestamp without time zone, updatetime interval");
  // Sorted by constraint name, not by table. The check on Confs refuses an empty confid, which the
  // not-null rule and the primary key alone would accept.
  EXPECT_EQ(PgListing(mBuild, "SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint"
                            " WHERE connamespace = '" + std::string(kSchema) + "'::regnamespace ORDER BY 2"),
            std::string(kSchema) + ".\"ConfCtx\"|ConfCtx_pkey|PRIMARY KEY (ctxid)\n" + kSchema +
                ".\"Confs\"|Confs_confid_length|CHECK ((length(confid) > 0))\n" + kSchema +
                ".\"Confs\"|Confs_pkey|PRIMARY KEY (confid)\n" + kSchema + ".\"Filters\"|Filters_pkey|PRIMARY KEY (filterid)\n" +
                kSchema + ".\"Solvers\"|Solvers_pkey|PRIMARY KEY (solverid)\n" + kSchema +
                ".\"VisibilityCtx\"|VisibilityCtx_pkey|PRIMARY KEY (ctxid)");
  // The copied conf brings its computed cache along: leaves 4..5 are there before any context has
  // asked for them.
  EXPECT_EQ(row("Confs", "confid, query, partinstancesleavesrangecache", "true"), "conf-1|q-links|{4,5}");
  // Ids come from the one sequence, whatever the kind of object.
  EXPECT_EQ(scalar("filters_createsolver", ""), "1");
  // A separate sequence per table would give 1 again here. Since ids never coincide between kinds,
  // the id of a solver cannot by accident name a filter or a context of the same session.
  EXPECT_EQ(scalar("filters_createvisibilitycontext", ""), "2");
  EXPECT_EQ(scalar("conf_createconfcontext", ""), "3");
  EXPECT_EQ(scalar("filters_createfilter", "'filters_3dbox'"), "4");
}

// Every session function refuses a session id of another form before anything else.
TEST_F(SessionFiltersTest, SessionIdsOfAnotherFormAreRefused) {
  // In turn: capitals among the digits, missing braces, a valid id followed by text that would
  // close the quoted identifier, a name that is no id at all, and the empty string.
  const std::vector<std::string> refused = {
      "{0123ABCD-4567-89ef-0123-456789abcdef}", "0123abcd-4567-89ef-0123-456789abcdef",
      "{0123abcd-4567-89ef-0123-456789abcdef}\", public; --", "Metadata", "",
  };
  // The arguments name objects that were never created, and the lists given to filters_solve
  // differ in length. Any of these would raise an error of its own, so seeing the session id error
  // shows that the id is checked first. A new session function belongs in this list.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"searchInMetadata", "'q-parts', 'src', 0, 2, 3, false"},
      {"getInstancesOfParts", "'{104}', 2, 0"},
      {"filters_inittable", ""},
      {"filters_createvisibilitycontext", ""},
      {"filters_createsolver", ""},
      {"filters_createfilter", "'filters_3dbox'"},
      {"filters_update", "1, NULL, false"},
      {"filters_getfiltercontent", "0, 1, 'filters_allpartinstances', NULL"},
      // The pattern comes before the length of the lists.
      {"filters_solve", "1, '{1}', '{}', '{}', '{}', 1, 0, false"},
      {"filters_searchcontextupdate", "1, '{}', '{}', '{}', 0, false"},
      {"conf_createconfcontext", ""},
      {"conf_contextupdate", "1, '{}'"},
  };
  // Every bad id is tried with every function, since each function has to make the check itself
  // before it builds a schema name.
  for (const std::string& session : refused) {
    for (const auto& c : calls) {
      EXPECT_NE(PgError(mBuild, call(c.first, c.second, session)).find("Sql injection detected"), std::string::npos)
          << c.first << " " << session;
    }
  }
  // NULL needs a query of its own because call() can only produce a quoted string. It is a
  // separate case for the check: matching NULL against a pattern yields NULL, not false, so a
  // plain "if not matched" would let it pass.
  EXPECT_NE(PgError(mBuild, "SELECT \"Metadata\".filters_createsolver(NULL)").find("Sql injection detected"),
            std::string::npos);
  // None of the refused calls, filters_inittable included, has left a schema behind; the one
  // counted is that of kSession.
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'UserData%'"), "1");
}

// Only the filter functions of "Metadata" can be named: "_" is no wildcard, and a
// function of the right form elsewhere or of another signature is not found.
TEST_F(SessionFiltersTest, FilterNamesAreChecked) {
  // The function has the right name form and the right signature and would run if found, so only
  // its schema can be the reason for refusing it. Its result {1,5} would be a plausible set of
  // leaves.
  ASSERT_TRUE(PgExec(mBuild, "CREATE FUNCTION public.filters_elsewhere(bytea[]) RETURNS int4[] LANGUAGE sql"
                             " AS $$ SELECT '{1,5}'::int4[] $$"));
  struct Case {
    const char* name;
    const char* error;
  };
  // The first group fails on the form of the name, the last three on the lookup in the catalog.
  // "filters_3dbox\n" guards the end of the pattern, where a trailing newline must not slip
  // through. filters_inittable does exist in "Metadata", but it takes a text and returns a
  // boolean.
  const Case cases[] = {
      {"filtersXabc", "Sql injection detected"},
      {"filters;abc", "Sql injection detected"},
      {"filters\"abc", "Sql injection detected"},
      {"filters_ABC", "Sql injection detected"},
      {"filters_", "Sql injection detected"},
      {"filters_3dbox\n", "Sql injection detected"},
      {"Metadata.filters_3dbox", "Sql injection detected"},
      {"filters_elsewhere", "Fail to find function 'filters_elsewhere'"},
      {"filters_inittable", "Fail to find function 'filters_inittable'"},
      {"filters_nosuch1", "Fail to find function 'filters_nosuch1'"},
  };
  // Both ways of naming a function are tried: storing it in a filter and running it directly. No
  // conf context 3 exists in this session, so the second call also shows that the name is checked
  // before the context.
  for (const Case& c : cases) {
    const std::string name = ToQuottedAndEscapedString(c.name);
    EXPECT_NE(error("filters_createfilter", name).find(c.error), std::string::npos) << c.name;
    EXPECT_NE(error("filters_getfiltercontent", "0, 3, " + name + ", NULL").find(c.error), std::string::npos) << c.name;
  }
  // A refused name must not leave a filter row behind.
  EXPECT_EQ(PgScalar(mBuild, std::string("SELECT count(*) FROM ") + kSchema + ".\"Filters\""), "0");
  // A name changed behind the session's back is checked again before it is run.
  const std::string id = scalar("filters_createfilter", "'filters_allpartinstances'");
  // Writes the name straight into the table, past the check in filters_createfilter. The next call
  // must therefore look the name up again before it runs anything; it reports the failure as its
  // text result, with the SQLSTATE in front.
  ASSERT_TRUE(PgExec(mBuild, std::string("UPDATE ") + kSchema + ".\"Filters\" SET functionname = 'filters_elsewhere'"));
  EXPECT_EQ(scalar("filters_update", id + ", '{}', false"), "Error P0001 (Fail to find function 'filters_elsewhere')");
}

TEST_F(SessionFiltersTest, FilterFunctions) {
  // The expected text is a listing, with "<NULL>" for a null result, or "<error>" followed by a
  // part of the error message.
  struct Case {
    const char* call;
    const char* expected;
  };
  // The tolerance acts as if the query box grew by it on each side. The box 1.5..4 lies between
  // geometry 1, ending at 1, and geometry 2, starting at 5, and finds nothing. With 0.6 it reaches
  // from 0.9 to 4.6 and meets geometry 1 alone; with 1.6 it reaches from -0.1 to 5.6 and holds
  // geometry 1 whole. The mix array bytes are big-endian int4, so fffffffd is -3. In {5,8} node 8
  // supplies leaves 3 and 4, which join leaf 5 to give {3,5}.
  const Case cases[] = {
      // Parts 101 (node 7, leaves 1..2) and 105 (leaf 5); a row of another type is not a hit.
      {"filters_metadataelasticsearch(ARRAY[convert_to('q-few', 'UTF8')])", "{1,2,5,5}"},
      {"filters_metadataelasticsearch(ARRAY[convert_to('q-none', 'UTF8')])", "{}"},
      {"filters_metadataelasticsearch(ARRAY[NULL::bytea])", "<NULL>"},
      {"filters_metadataelasticsearch(ARRAY[''::bytea])", "<error>filters_metadataelasticsearch, empty query"},
      // Geometry 1 spans 0..1 on every axis, geometry 2 5..20 x 5..6 x 5..6, geometry 3 has no box.
      {"filters_3dbox(ARRAY[zq_aabb('{0,0,0,6,6,6}'), '\\x00', float4send(0)])", "{1,1,3,3}"},
      {"filters_3dbox(ARRAY[zq_aabb('{0,0,0,6,6,6}'), '\\x01', float4send(0)])", "{1,1}"},
      {"filters_3dbox(ARRAY[zq_aabb('{0,0,0,30,30,30}'), '\\x0100', float4send(0)])", "{1,1,3,3}"},
      {"filters_3dbox(ARRAY[zq_aabb('{1.5,1.5,1.5,4,4,4}'), '\\x00', float4send(0)])", "{}"},
      {"filters_3dbox(ARRAY[zq_aabb('{1.5,1.5,1.5,4,4,4}'), '\\x00', float4send(0.6)])", "{1,1}"},
      {"filters_3dbox(ARRAY[zq_aabb('{1.5,1.5,1.5,4,4,4}'), '\\x01', float4send(1.6)])", "{1,1}"},
      {"filters_3dbox(ARRAY[NULL, '\\x00', float4send(0)])", "<error>Invalid aabb"},
      {"filters_3dbox(ARRAY[zq_aabb('{2,0,0,1,1,1}'), '\\x00', float4send(0)])", "<error>Invalid aabb"},
      {"filters_3dbox(ARRAY['\\x0102'::bytea, '\\x00', float4send(0)])", "<error>Invalid aabb"},
      {"filters_3dbox(ARRAY[zq_aabb('{0,0,0,6,6,6}'), '\\x00', float4send(0) || float4send(1)])",
       "<error>Need 1 float4 to represent numeric precision, got 2"},
      {"filters_3dbox(ARRAY[zq_aabb('{0,0,0,6,6,6}'), '\\x00'])",
       "<error>Need 1 float4 to represent numeric precision, got 0"},
      // Mix array bytes of instance ids: {7}, {1,-3} (1..3), {5,8}, {11} (no leaf).
      {"filters_partinstanceidmixarray(ARRAY['\\x00000007'::bytea])", "{1,2}"},
      {"filters_partinstanceidmixarray(ARRAY['\\x00000001fffffffd'::bytea])", "{1,3}"},
      {"filters_partinstanceidmixarray(ARRAY['\\x0000000500000008'::bytea])", "{3,5}"},
      {"filters_partinstanceidmixarray(ARRAY['\\x0000000b'::bytea])", "{}"},
      {"filters_partinstanceidmixarray(ARRAY[NULL::bytea])", "<NULL>"},
      {"filters_allpartinstances(NULL)", "{1,5}"},
      {"filters_allpartinstances(ARRAY['\\x01'::bytea])", "{1,5}"},
  };
  // A null result and an empty one are told apart: null parameters of the search and the mix array
  // filter give "<NULL>", a search without hits gives "{}".
  for (const Case& c : cases) {
    const std::string expected = c.expected;
    const std::string sql = std::string("SELECT \"Metadata\".") + c.call;
    // The prefix is seven characters long, hence the substr. Errors are matched by a part of the
    // message, results as a whole.
    if (expected.rfind("<error>", 0) == 0)
      EXPECT_NE(PgError(mBuild, sql).find(expected.substr(7)), std::string::npos) << c.call;
    else
      EXPECT_EQ(PgListing(mBuild, sql), expected) << c.call;
  }
}

// The root stands for every leaf only when the build has exactly one root node.
TEST_F(SessionFiltersTest, AllLeavesNeedOneRootNode) {
  // The change and the call travel in one string, which the server runs as a single transaction,
  // so the error also undoes the change. The next case relies on that: with the extra root still
  // present, moving node 6 off depth 0 would leave one root and no error.
  EXPECT_NE(PgError(mBuild, "INSERT INTO \"Metadata\".\"PartInstancesNodes\" VALUES (9, 0, 106, 0, 0, 0, 0, 9, 0);"
                            "SELECT \"Metadata\".filters_allpartinstances(NULL)")
                .find("Need one root node, found 2"),
            std::string::npos);
  EXPECT_NE(PgError(mBuild, "UPDATE \"Metadata\".\"PartInstancesNodes\" SET depth = 1 WHERE instanceid = 6;"
                            "SELECT \"Metadata\".filters_allpartinstances(NULL)")
                .find("Need one root node, found 0"),
            std::string::npos);
  // An inverted filter needs every leaf too.
  const std::string id = scalar("filters_createfilter", "'filters_3dbox'");
  // The box filter itself does not need the root; the complement does. Its error is raised to the
  // caller, whereas a failing filter function is reported as the text result of filters_update.
  EXPECT_NE(PgError(mBuild, "DELETE FROM \"Metadata\".\"PartInstancesNodes\" WHERE depth = 0;" +
                                call("filters_update", id + ", " + kBoxMeeting13 + ", true"))
                .find("Need one root node, found 0"),
            std::string::npos);
}

// The steps build on each other: each one starts from the caches left by the one before, so their
// order matters.
TEST_F(SessionFiltersTest, FilterUpdates) {
  const std::string id = scalar("filters_createfilter", "'filters_metadataelasticsearch'");
  // Comparing the parameters inside SQL gives a plain t or f instead of raw bytes, and null while
  // none are stored.
  const std::string columns =
      "functionname, functionparameters = " + std::string(kFewParts) +
      ", invertresult, functionresultcache, partinstancesleavesrangecache, cachetimestamp IS NOT NULL,"
      " updatetime IS NOT NULL";
  // A new filter has a name and nothing else; creating it runs no function.
  EXPECT_EQ(row("Filters", columns, "filterid = " + id), "filters_metadataelasticsearch|<NULL>|f|<NULL>|<NULL>|f|f");
  EXPECT_EQ(scalar("filters_update", id + ", " + kFewParts + ", false"), "");
  EXPECT_EQ(row("Filters", columns, "filterid = " + id), "filters_metadataelasticsearch|t|f|{1,2,5,5}|{1,2,5,5}|t|t");
  // Changes exactly when the stored result is rewritten, which makes it the witness for "nothing
  // was done" below.
  const std::string time = row("Filters", "cachetimestamp", "filterid = " + id);

  // From here on an evaluation would find no hit: what follows is taken from caches.
  ASSERT_TRUE(PgExec(mBuild, "DELETE FROM \"Metadata\".elasticsearchscroll WHERE query = 'q-few'"));
  EXPECT_EQ(scalar("filters_update", id + ", " + kFewParts + ", false"), "");
  EXPECT_EQ(row("Filters", "cachetimestamp", "filterid = " + id), time);
  // Inversion only: all leaves minus the stored result, no evaluation.
  EXPECT_EQ(scalar("filters_update", id + ", " + kFewParts + ", true"), "");
  // functionresultcache keeps the result as the function gave it, and the inversion goes only into
  // partinstancesleavesrangecache: 1..5 without 1..2 and 5 is 3..4. Keeping both is what lets the
  // inversion be switched without a new evaluation.
  EXPECT_EQ(row("Filters", columns, "filterid = " + id), "filters_metadataelasticsearch|t|t|{1,2,5,5}|{3,4}|t|t");
  // The stamp has to move although the function was not run, since solvers using this filter
  // recognise a change by it.
  EXPECT_NE(row("Filters", "cachetimestamp", "filterid = " + id), time);
  // Another filter of the same function and parameters copies the result.
  const std::string twin = scalar("filters_createfilter", "'filters_metadataelasticsearch'");
  EXPECT_EQ(scalar("filters_update", twin + ", " + kFewParts + ", false"), "");
  // The first filter is inverted at this point, so the twin must have taken the raw result and
  // applied its own setting. Copying the leaves instead would have given {3,4}.
  EXPECT_EQ(row("Filters", "functionresultcache, partinstancesleavesrangecache", "filterid = " + twin),
            "{1,2,5,5}|{1,2,5,5}");
  // New parameters are evaluated.
  EXPECT_EQ(scalar("filters_update", twin + ", ARRAY[convert_to('q-parts', 'UTF8')], false"), "");
  // The hits include the part of the root node, whose leaves are all five.
  EXPECT_EQ(row("Filters", "partinstancesleavesrangecache", "filterid = " + twin), "{1,5}");

  // A failing evaluation: the error as text, the filter left without parameters or
  // results; an unknown filter: nothing.
  EXPECT_EQ(scalar("filters_update", twin + ", ARRAY[''::bytea], false"),
            "Error P0001 (filters_metadataelasticsearch, empty query)");
  // Clearing the parameters matters as much as clearing the results: if they stayed, the same call
  // again would look like an unchanged filter and pass for a success. The stamp is still set.
  EXPECT_EQ(row("Filters", "functionparameters, functionresultcache, partinstancesleavesrangecache, cachetimestamp IS NOT NULL",
                "filterid = " + twin),
            "<NULL>|<NULL>|<NULL>|t");
  EXPECT_EQ(scalar("filters_update", "999, NULL, false"), "");
  // From here an evaluation cannot reach the index. The query that follows is one no filter has
  // used yet, because a stored result for it would hide the failure.
  ASSERT_TRUE(PgExec(mBuild, zqtest::builddb::UnreachableIndexSql()));
  EXPECT_EQ(scalar("filters_update", twin + ", ARRAY[convert_to('q-other', 'UTF8')], false"),
            "Error 55000 (foreign-data wrapper \"morvantapgfdw\" has no handler)");
}

TEST_F(SessionFiltersTest, ConfContexts) {
  const std::string context = scalar("conf_createconfcontext", "");
  const std::string columns = "partinstancesleavesrangecache, partrangecache, geometryinstancemixcache, confids,"
                              " array_length(conftimestamps, 1), cachetimestamp IS NOT NULL, updatetime IS NOT NULL";
  // No conf: every leaf, every part with leaves, every geometry id (0 included).
  EXPECT_EQ(row("ConfCtx", columns, "ctxid = " + context), "{1,5}|{100,102,104,105}|{0,-3}|{}|<NULL>|t|t");
  EXPECT_EQ(scalar("conf_contextupdate", context + ", '{conf-1}'"), "{0}");
  // Parts 100, 102 and 105 are not adjacent, so each is a range of its own. They are the parts
  // with a leaf among 4..5 somewhere below them, the root's part 100 included.
  EXPECT_EQ(row("ConfCtx", columns, "ctxid = " + context), "{4,5}|{100,100,102,102,105,105}|{0}|{conf-1}|1|t|t");
  const std::string time = row("ConfCtx", "cachetimestamp", "ctxid = " + context);
  // The same confs with unchanged stamps: the answer comes from the stored row, whose stamp must
  // stay.
  EXPECT_EQ(scalar("conf_contextupdate", context + ", '{conf-1}'"), "{0}");
  EXPECT_EQ(row("ConfCtx", "cachetimestamp", "ctxid = " + context), time);
  // A conf of the session without cache is computed first; unknown ids are left out.
  ASSERT_TRUE(PgExec(mBuild, "SELECT \"Metadata\".confs_createOrUpdate(" + ToQuottedAndEscapedString(kSession) +
                                 ", 'conf-2', 'q-one', '{}', false, false)"));
  // The leaves of both confs are united, 1..2 and 4..5, and their geometries are 0, 1 and 3,
  // written {0,-1,3}.
  EXPECT_EQ(scalar("conf_contextupdate", context + ", '{conf-2,no-such-conf,conf-1}'"), "{0,-1,3}");
  // The stored ids come out in order, not as they were passed, and without the unknown one.
  EXPECT_EQ(row("ConfCtx", "partinstancesleavesrangecache, confids", "ctxid = " + context), "{1,2,4,5}|{conf-1,conf-2}");
  EXPECT_EQ(row("Confs", "partinstancesleavesrangecache", "confid = 'conf-2'"), "{1,2}");
  // The new conf went into the session's copy; the build's own table still has its single conf.
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM \"Metadata\".\"Confs\""), "1");
  // A recomputed conf cache makes the context recompute.
  ASSERT_TRUE(PgExec(mBuild, "SELECT \"Metadata\".confs_invalidate(" + ToQuottedAndEscapedString(kSession) +
                                 ", 'conf-1'); UPDATE " + kSchema + ".\"Confs\" SET query = 'q-one' WHERE confid = 'conf-1'"));
  // With both confs now asking for the same leaves, 1..2, geometry 0 must vanish from the answer.
  // A context that kept its old cache would still return {0,-1,3}.
  EXPECT_EQ(scalar("conf_contextupdate", context + ", '{conf-1,conf-2}'"), "{1,3}");
  // A conf computed twice in one transaction gets two stamps, and the context the second.
  const std::string update = "SELECT \"Metadata\".confs_updateCache(" + ToQuottedAndEscapedString(kSession) +
                             ", 'conf-1', true);";
  // Everything here is one transaction, in which now() does not advance, so the stamps cannot come
  // from it. If the second computation got the same stamp as the first, the context would take its
  // cache for current and keep leaves 1..2 instead of 4..5.
  EXPECT_EQ(PgListing(mBuild, update + "CREATE TEMPORARY TABLE first_stamp AS SELECT cachetimestamp FROM " + kSchema +
                                  ".\"Confs\" WHERE confid = 'conf-1';" + call("conf_contextupdate", context + ", '{conf-1}'") +
                                  "; UPDATE " + kSchema + ".\"Confs\" SET query = 'q-links' WHERE confid = 'conf-1';" +
                                  update + call("conf_contextupdate", context + ", '{conf-1}'") +
                                  "; SELECT x.partinstancesleavesrangecache, c.cachetimestamp > f.cachetimestamp FROM " +
                                  kSchema + ".\"ConfCtx\" x, " + kSchema + ".\"Confs\" c, pg_temp.first_stamp f"
                                  " WHERE x.ctxid = " + context + " AND c.confid = 'conf-1'"),
            "{4,5}|t");
  EXPECT_NE(error("conf_contextupdate", "999, '{}'").find("Invalid conf context id"), std::string::npos);
}

// The totals follow from the leaves: leaf 1 shows geometry 1 (100 triangles), leaf 2 geometry 3
// (30), leaf 3 geometry 2 (100), and leaves 4 and 5 only geometry 0, which adds none. Conf and
// visibility context ids of 0 mean that no such context is given.
TEST_F(SessionFiltersTest, SolversAndVisibilityContexts) {
  const std::string all = scalar("conf_createconfcontext", "");
  const std::string few = filter("filters_metadataelasticsearch", kFewParts);  // leaves 1..2, 5
  const std::string box = filter("filters_3dbox", kBoxMeeting13);             // leaves 1, 3
  const std::string solver = scalar("filters_createsolver", "");
  const std::string filters = "'{" + few + "," + box + "}'";
  // In rank order: the box first (its operation only starts), then "few" intersected.
  const std::string solve = filters + ", '{2,1}', '{2,1}', '{0,0}', " + all + ", 0, ";
  EXPECT_EQ(PgListing(mBuild, call("filters_solve", solver + ", " + solve + "true")),
            "{1}|{1}|100");
  // Ranks the other way round: "few" first, the box united.
  EXPECT_EQ(PgListing(mBuild, call("filters_solve", solver + ", " + filters + ", '{2,1}', '{1,2}', '{0,0}', " + all +
                                                     ", 0, false")),
            "{0,-3}|{4}|230");
  const std::string time = row("Solvers", "cachetimestamp", "solverid = " + solver);
  // The row keeps the inputs next to the result, together with the stamps of the filters and the
  // context, one per filter. Comparing these is how a later call can tell whether the result still
  // holds. Without a visibility context its stamp stays null.
  EXPECT_EQ(row("Solvers", "filterlist, oplist, filterranklist, parentesisgrp, array_length(filterstimestamp, 1),"
                           " confctx, confctxtimestamp IS NOT NULL, visibilityctx, visibilityctxtimestamp,"
                           " partinstancesleavesrangecache, updatetime IS NOT NULL",
                "solverid = " + solver),
            "{" + few + "," + box + "}|{2,1}|{1,2}|{0,0}|2|" + all + "|t|0|<NULL>|{1,3,5,5}|t");
  // The same call again: the stored row, not recomputed.
  EXPECT_EQ(PgListing(mBuild, call("filters_solve", solver + ", " + filters + ", '{2,1}', '{1,2}', '{0,0}', " + all +
                                                     ", 0, true")),
            "{0,-3}|{1,-3,5}|230");
  EXPECT_EQ(row("Solvers", "cachetimestamp", "solverid = " + solver), time);
  // A filter that changes, even twice in one transaction, is seen.
  EXPECT_EQ(PgListing(mBuild, call("filters_update", few + ", ARRAY[convert_to('q-parts', 'UTF8')], false") + ";" +
                                call("filters_solve", solver + ", '{" + few + "}', '{1}', '{1}', '{0}', " + all +
                                                          ", 0, false") + ";" +
                                call("filters_update", few + ", " + kFewParts + ", false") + ";" +
                                call("filters_solve", solver + ", '{" + few + "}', '{1}', '{1}', '{0}', " + all +
                                                          ", 0, false")),
            "{0,-1,3}|{3}|130");

  // A visibility context from the conf context's leaves and a solver, then one from
  // the solver alone.
  const std::string conf1 = scalar("conf_createconfcontext", "");
  EXPECT_EQ(scalar("conf_contextupdate", conf1 + ", '{conf-1}'"), "{0}");
  const std::string boxSolver = scalar("filters_createsolver", "");
  // {1,3} is a mix array here, the two leaves 1 and 3, not the range 1..3.
  EXPECT_EQ(PgListing(mBuild, call("filters_solve", boxSolver + ", '{" + box + "}', '{1}', '{1}', '{0}', " + all +
                                                     ", 0, true")),
            "{1,-2}|{1,3}|200");
  // A new visibility context is empty, the opposite of a new conf context, which holds everything.
  const std::string visibility = scalar("filters_createvisibilitycontext", "");
  EXPECT_EQ(row("VisibilityCtx", "partinstancesleavesrangecache, partrangecache, cachetimestamp IS NOT NULL",
                "ctxid = " + visibility),
            "{}|{}|t");
  // The final true starts from the leaves of the conf context, 4..5, and operation 1 adds the
  // solver's 1 and 3: the ranges 1..1 and 3..5.
  EXPECT_EQ(scalar("filters_searchcontextupdate", visibility + ", '{" + boxSolver + "}', '{1}', '{1}', " + conf1 + ", true"),
            "t");
  EXPECT_EQ(row("VisibilityCtx", "partinstancesleavesrangecache, partrangecache", "ctxid = " + visibility),
            "{1,1,3,5}|{100,102,104,105}");
  // With false the context starts empty, so the conf leaves are gone and the solver's remain. Part
  // 105, which has just leaf 5, drops out with them.
  EXPECT_EQ(scalar("filters_searchcontextupdate", visibility + ", '{" + boxSolver + "}', '{1}', '{1}', " + conf1 + ", false"),
            "t");
  EXPECT_EQ(row("VisibilityCtx", "partinstancesleavesrangecache, partrangecache", "ctxid = " + visibility),
            "{1,1,3,3}|{100,102,104,104}");
  // A solver within the visibility context: "few" (leaves 1..2, 5) seen through leaves 1 and 3.
  const std::string seen = scalar("filters_createsolver", "");
  // The visibility context takes the place of the conf context, which is therefore 0; giving both
  // is an error, as the cases below check.
  EXPECT_EQ(PgListing(mBuild, call("filters_solve", seen + ", '{" + few + "}', '{1}', '{1}', '{0}', 0, " + visibility +
                                                     ", false")),
            "{1}|{1}|100");
  // The context changes: the solver sees it.
  EXPECT_EQ(scalar("filters_searchcontextupdate", visibility + ", '{}', '{}', '{}', " + conf1 + ", true"), "t");
  EXPECT_EQ(PgListing(mBuild, call("filters_solve", seen + ", '{" + few + "}', '{1}', '{1}', '{0}', 0, " + visibility +
                                                     ", false")),
            "{0}|{1}|0");

  struct Case {
    std::string arguments;
    const char* error;
  };
  // A solver needs exactly one of the two contexts: both together are refused, and so is neither,
  // which is reported as an invalid conf context. The solver is valid in all cases but the last,
  // so each error has one cause.
  const Case cases[] = {
      {seen + ", '{" + few + "}', '{1,1}', '{1}', '{0}', " + all + ", 0, false",
       "Invalid parameters input lists should have the same size"},
      {seen + ", '{" + few + "}', '{1}', '{1}', '{}', " + all + ", 0, false",
       "Invalid parameters input lists should have the same size"},
      {seen + ", '{" + few + "}', '{1}', '{1}', '{0}', " + all + ", " + visibility + ", false",
       "Could not use conf context with visibility context"},
      {seen + ", '{" + few + "}', '{1}', '{1}', '{0}', 0, 999, false", "Invalid visibility context id"},
      {seen + ", '{" + few + "}', '{1}', '{1}', '{0}', 0, 0, false", "Invalid conf context id"},
      {seen + ", '{" + few + "}', '{1}', '{1}', '{0}', 999, 0, false", "Invalid conf context id"},
      {"999, '{" + few + "}', '{1}', '{1}', '{0}', " + all + ", 0, false", "Invalid solver id"},
  };
  for (const Case& c : cases)
    EXPECT_NE(error("filters_solve", c.arguments).find(c.error), std::string::npos) << c.arguments;
  // The unknown conf context is combined with true on purpose. With false the start set is not
  // taken from it, and SearchesWithinContexts passes 0 there without an error.
  const Case contextCases[] = {
      {visibility + ", '{" + seen + "}', '{}', '{1}', 0, false", "Invalid parameters input lists should have the same size"},
      {"999, '{}', '{}', '{}', 0, false", "Invalid visibility context id"},
      {visibility + ", '{}', '{}', '{}', 999, true", "Invalid conf context id"},
  };
  for (const Case& c : contextCases)
    EXPECT_NE(error("filters_searchcontextupdate", c.arguments).find(c.error), std::string::npos) << c.arguments;
}

TEST_F(SessionFiltersTest, SearchesWithinContexts) {
  // Visibility: leaves 1 and 3 (parts 100, 101, 102, 104); conf: leaves 4..5 (parts 100, 102, 105).
  const std::string box = filter("filters_3dbox", kBoxMeeting13);
  const std::string all = scalar("conf_createconfcontext", "");
  const std::string solver = scalar("filters_createsolver", "");
  ASSERT_TRUE(PgExec(mBuild, call("filters_solve", solver + ", '{" + box + "}', '{1}', '{1}', '{0}', " + all + ", 0, false")));
  const std::string visibility = scalar("filters_createvisibilitycontext", "");
  // No conf context is needed because the context starts empty and takes its leaves from the
  // solver.
  ASSERT_EQ(scalar("filters_searchcontextupdate", visibility + ", '{" + solver + "}', '{1}', '{1}', 0, false"), "t");
  const std::string conf = scalar("conf_createconfcontext", "");
  ASSERT_EQ(scalar("conf_contextupdate", conf + ", '{conf-1}'"), "{0}");

  const std::string columns = "SELECT rpartid, rpartnumber, rscore, convert_from(rdoccontent, 'UTF8'), rinvisibilityctx,"
                              " rallgeomidsmixarray FROM ";
  // Both contexts are passed to each search, and the last argument decides which one filters the
  // hits. rinvisibilityctx is filled in either way.
  const std::string contexts = ", " + visibility + ", " + conf;
  // Kept by the conf context, in the index's order; the summary over all its hits.
  EXPECT_EQ(PgListing(mBuild, columns + function("searchInMetadata", "'q-parts', 'src', 0" + contexts + ", false")),
            "105|part-105|6|hit:part-105|f|<NULL>\n102|part-102|4|hit:part-102|t|<NULL>\n"
            "100|part-100|2|hit:part-100|t|<NULL>\n<NULL>|<NULL>|<NULL>|<NULL>|<NULL>|{0}");
  // Kept by the visibility context.
  EXPECT_EQ(PgListing(mBuild, columns + function("searchInMetadata", "'q-parts', 'src', 0" + contexts + ", true")),
            "102|part-102|4|hit:part-102|t|<NULL>\n104|part-104|3|hit:part-104|t|<NULL>\n"
            "100|part-100|2|hit:part-100|t|<NULL>\n101|part-101|1|hit:part-101|t|<NULL>\n"
            "<NULL>|<NULL>|<NULL>|<NULL>|<NULL>|{1,-2}");
  // A limit counts kept hits; the summary still covers them all.
  EXPECT_EQ(PgListing(mBuild, "SELECT rpartid, rallgeomidsmixarray FROM " +
                                function("searchInMetadata", "'q-parts', 'src', 1" + contexts + ", true")),
            "102|<NULL>\n<NULL>|{1,-2}");
  EXPECT_EQ(PgListing(mBuild, "SELECT rpartid, rallgeomidsmixarray FROM " +
                                function("searchInMetadata", "'q-parts', 'src', 2" + contexts + ", true")),
            "102|<NULL>\n104|<NULL>\n<NULL>|{1,-2}");
  // With a source that has nothing for these hits no hit rows come back, yet the summary still
  // covers the hits.
  EXPECT_EQ(PgListing(mBuild, "SELECT rpartid, rallgeomidsmixarray FROM " +
                                function("searchInMetadata", "'q-parts', 'other', 0" + contexts + ", true")),
            "<NULL>|{1,-2}");
  // The unknown conf context is accepted because the results are limited by visibility: four hits
  // and the summary. The same id is refused below, where the conf context would filter.
  EXPECT_EQ(PgListing(mBuild, "SELECT count(*) FROM " +
                                function("searchInMetadata", "'q-parts', 'src', 0, " + visibility + ", 999, true")),
            "5");
  EXPECT_NE(error("searchInMetadata", "'q-parts', 'src', 0, 999, " + conf + ", true").find("Need a valid filter context"),
            std::string::npos);
  EXPECT_NE(error("searchInMetadata", "'q-parts', 'src', 0, " + visibility + ", 999, false").find("Need a valid conf context"),
            std::string::npos);

  // Instances of parts with the geometry ids (0 left out) of their leaves in the context.
  EXPECT_EQ(PgListing(mBuild, call("getInstancesOfParts", "'{104,102,103}', " + visibility + ", " + conf)),
            "102|4|{}\n102|8|{2}\n103|11|{}\n104|1|{1}\n104|2|{}\n104|3|{2}");
  // Leaf 4 is within this context, and its list is empty for another reason: its geometry id is 0.
  EXPECT_EQ(PgListing(mBuild, call("getInstancesOfParts", "'{102}', 0, " + all)), "102|4|{}\n102|8|{2}");
  EXPECT_NE(error("getInstancesOfParts", "'{102}', 999, 0").find("invalid filter ctx content"), std::string::npos);
  EXPECT_NE(error("getInstancesOfParts", "'{102}', 0, 999").find("invalid conf ctx content"), std::string::npos);
  EXPECT_NE(error("getInstancesOfParts", "'{102}', 0, 0").find("need visibilityctx or confctx"), std::string::npos);

  // A filter tried on a context without being stored.
  EXPECT_EQ(PgListing(mBuild, call("filters_getfiltercontent", visibility + ", 0, 'filters_metadataelasticsearch', " +
                                                               std::string(kFewParts))),
            "{1}|piid\n{1}|giid");
  EXPECT_EQ(PgListing(mBuild, call("filters_getfiltercontent", "0, " + conf + ", 'filters_metadataelasticsearch', " +
                                                               std::string(kFewParts))),
            "{5}|piid\n{0}|giid");
  EXPECT_NE(error("filters_getfiltercontent", "999, 0, 'filters_allpartinstances', NULL").find("Invalid visibility context id"),
            std::string::npos);
  EXPECT_NE(error("filters_getfiltercontent", "0, 999, 'filters_allpartinstances', NULL").find("Invalid conf context id"),
            std::string::npos);
  // The one filter is the box from the start of the test.
  EXPECT_EQ(PgScalar(mBuild, std::string("SELECT count(*) FROM ") + kSchema + ".\"Filters\""), "1");
}

// A client's own login, owning its session schema the way the proxy makes it, runs a
// session with the build's rights.
TEST_F(SessionFiltersTest, ClientLoginRunsASession) {
  mLogin = zqtest::UniqueName("sf_login");
  // A second session beside kSession in the same build, with its own schema and its own sequence,
  // so its ids start at 1 again.
  const std::string session = "{00000000-0000-4000-8000-00000000abcd}";
  ASSERT_TRUE(PgExec(mBuild, zqtest::builddb::MakeClientLoginSql(mLogin, mBuild) + "CREATE SCHEMA " +
                                 QuotedIdentifier("UserData_" + session) + " AUTHORIZATION " + QuotedIdentifier(mLogin)));
  const std::string as = "SET ROLE " + QuotedIdentifier(mLogin) + ";";
  // The ids are written out because all calls go in one string: filter 1, conf context 2, solver 3
  // and visibility context 4, in the order of creation. Moving a create call changes them. The
  // inverted filter leaves leaves 3..4, below which lie parts 100, 102 and 104, so the search
  // returns three hits and the summary.
  EXPECT_EQ(PgListing(mBuild, as + call("filters_inittable", "", session) + ";" +
                                call("filters_createfilter", "'filters_metadataelasticsearch'", session) + ";" +
                                call("filters_update", "1, " + std::string(kFewParts) + ", true", session) + ";" +
                                call("conf_createconfcontext", "", session) + ";" +
                                call("filters_createsolver", "", session) + ";" +
                                call("filters_solve", "3, '{1}', '{1}', '{1}', '{0}', 2, 0, true", session) + ";" +
                                call("filters_createvisibilitycontext", "", session) + ";" +
                                call("filters_searchcontextupdate", "4, '{3}', '{1}', '{1}', 2, false", session) + ";" +
                                "SELECT count(*) FROM " + function("searchInMetadata", "'q-parts', 'src', 0, 4, 2, true", session)),
            "4");
  // Confirms that the rows went into the client's own schema and hold the inverted result, leaves
  // 3..4 as a range.
  EXPECT_EQ(PgListing(mBuild, "SELECT solverid, partinstancesleavesrangecache FROM " + QuotedIdentifier("UserData_" + session) +
                                ".\"Solvers\""),
            "3|{3,4}");
}

}  // namespace
