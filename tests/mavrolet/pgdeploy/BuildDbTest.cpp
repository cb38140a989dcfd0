// Build databases: the pre- and post-restore scripts around a restore of a generation
// database's two schemas (BuildDbFixture.h), then the conf store, the build comment
// and the foreign tables on the restored database.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildDbFixture.h"
#include "GenerationFixture.h"
#include "common/CapturingLog.h"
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

// The call the conf compiler makes, with its parameters written as literals.
std::string CreateOrUpdate(const std::string& selector, const std::string& confId, const std::string& query,
                           const std::string& json, bool updateCache, bool force) {
  // Each text goes through ToQuottedAndEscapedString, so quotes in a selector or a conf reach the
  // server as data. The closing semicolon lets a caller append a further statement to the returned
  // text.
  return "SELECT \"Metadata\".confs_createOrUpdate(" + ToQuottedAndEscapedString(selector) + "," +
         ToQuottedAndEscapedString(confId) + "," + ToQuottedAndEscapedString(query) + "," +
         ToQuottedAndEscapedString(json) + "," + (updateCache ? "true" : "false") + "," + (force ? "true" : "false") +
         ");";
}

// Run after createForeignTables() by the tests that expect a computed cache.
// CacheErrorsAreSwallowedByCreateOrUpdate leaves it out, and there a conf with the same query ends
// without a cache because the foreign table cannot be read.
const std::string kSearchResults = zqtest::builddb::ConfSearchResultsSql();

// Gives each test a fresh generation database and a build database from MakeBuildDb, so a test may
// delete rows or replace functions without disturbing the others.
class BuildDbTest : public zqtest::builddb::BuildDbTestBase {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    mGeneration = zqtest::UniqueName("bdb_gen");
    mBuild = zqtest::UniqueName("bdb_Build");
    mBuildRole = "build_usr_" + mBuild;
    std::string output;
    ASSERT_TRUE(zqtest::builddb::MakeBuildDb(mKnife, mGeneration, mBuild, output)) << output;
  }
  // The cast is required: 9200 alone is an integer, PostgreSQL does not narrow it to smallint when
  // it looks for a function, and the call would match none. The unquoted name is folded to lower
  // case, which is how the catalogue lists the function.
  std::string createForeignTables() {
    return "SELECT \"Metadata\".createForeignDataWrapper(" + ToQuottedAndEscapedString("project-index") + "," +
           "9200::int2);";
  }
  // One line per row, columns joined by | and a null written <NULL>; no row gives an empty text.
  // The cache time changes from run to run, so only its presence is listed, as t or f. The schema
  // argument is pasted in unescaped and must come already quoted.
  std::string confRow(const std::string& confId, const std::string& schema = "\"Metadata\"") {
    return PgListing(mBuild, "SELECT json, query, partinstancesleavesrangecache, cachetimestamp IS NOT NULL FROM " +
                                 schema + ".\"Confs\" WHERE confid = " + ToQuottedAndEscapedString(confId));
  }

  std::string mBuildRole;
};

TEST_F(BuildDbTest, RestoredBuildAsBuilt) {
  EXPECT_EQ(PgListing(mBuild, "SELECT extname, extversion FROM pg_extension WHERE extname <> 'plpgsql' ORDER BY 1"),
            "morvantapgfdw|2.0\nrurudevovu3rurudazavi|1.0\nzarizadaruzizaroradirado|1.1");
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT s.srvname, w.fdwname, s.srvoptions IS NULL FROM pg_foreign_server s"
                      " JOIN pg_foreign_data_wrapper w ON w.oid = s.srvfdw"),
            "morvantapgfdwserver|morvantapgfdw|t");
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM pg_user_mappings"), "0");
  // The restored build: its structure came across.
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM \"Metadata\".\"PartInstances\""), "9");
  EXPECT_EQ(
      PgScalar(mBuild, "SELECT property_value FROM \"Tessaryn\".\"BuildProperties\" WHERE property_name = 'projectid'"),
      "project-1");

  // attnum > 0 leaves out the system columns. The two cache columns are the nullable ones, and the
  // difference counts: a null array means no cache was computed, while {} is a computed cache with
  // nothing in it, as the end of ConfCacheComputation shows.
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull FROM pg_attribute a"
                      " WHERE a.attrelid = '\"Metadata\".\"Confs\"'::regclass AND a.attnum > 0 ORDER BY a.attnum"),
            "confid|text|t\njson|text|t\nquery|text|t\npartinstancesleavesrangecache|integer[]|f\n"
            "cachetimestamp|timestamp without time zone|f");
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint"
                      " WHERE conrelid = '\"Metadata\".\"Confs\"'::regclass ORDER BY 1"),
            "Confs_confid_length|CHECK ((length(confid) > 0))\nConfs_pkey|PRIMARY KEY (confid)");
  // The underscore is escaped because LIKE takes a bare one as any character. The f in the last
  // column means the functions run with their caller's rights, not their owner's, so a caller
  // needs rights of its own on the tables they touch. The argument types matter to callers:
  // smallint is why the port is cast to int2.
  EXPECT_EQ(
      PgListing(mBuild,
                "SELECT p.proname, pg_get_function_identity_arguments(p.oid), format_type(p.prorettype, NULL),"
                " l.lanname, p.prosecdef FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang"
                " WHERE p.pronamespace = '\"Metadata\"'::regnamespace AND (p.proname LIKE 'confs\\_%'"
                " OR p.proname IN ('createforeigndatawrapper', 'generatedbcomment', 'getbuildpropertiesasjson'))"
                " ORDER BY 1"),
      "confs_createorupdate|pschema text, pconfid text, pelasticquery text, pjsoncontent text, pupdatecache boolean,"
      " pforcecacheupdate boolean|boolean|plpgsql|f\n"
      "confs_invalidate|pschema text, pconfid text|boolean|plpgsql|f\n"
      "confs_selectschema|pschema text|void|plpgsql|f\n"
      "confs_updatecache|pschema text, pconfid text, pforceupdate boolean|boolean|plpgsql|f\n"
      "createforeigndatawrapper|pindexname text, pelasticport smallint|boolean|plpgsql|f\n"
      "generatedbcomment||text|plpgsql|f\n"
      "getbuildpropertiesasjson||text|plpgsql|f");

  // Rights: nothing for public on the two schemas; the directory users read.
  // (An entry for public is written "=...".)
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT nspname, EXISTS (SELECT 1 FROM unnest(nspacl) e WHERE e::text LIKE '=%'),"
                      " has_schema_privilege('directoryusers', oid, 'USAGE')"
                      " FROM pg_namespace WHERE nspname IN ('Metadata', 'Tessaryn') ORDER BY 1"),
            "Metadata|f|t\nTessaryn|f|t");
  // bool_and gives null over no rows, so an empty pair of schemas would not pass as t. relkind 'r'
  // takes ordinary tables only; the rights on the foreign tables are checked in the ForeignTables
  // test.
  EXPECT_EQ(PgScalar(mBuild,
                     "SELECT bool_and(has_table_privilege('directoryusers', c.oid, 'SELECT'))"
                     " AND NOT bool_or(has_table_privilege('directoryusers', c.oid, 'INSERT'))"
                     " FROM pg_class c WHERE c.relkind = 'r'"
                     " AND c.relnamespace IN ('\"Metadata\"'::regnamespace, '\"Tessaryn\"'::regnamespace)"),
            "t");
  // REFERENCES on a column lets a role point a foreign key at it. It is granted column by column:
  // partid and instanceid have it, docid of the same table "Parts" does not.
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT has_column_privilege('directoryusers', '\"Metadata\".\"Parts\"', 'partid', 'REFERENCES'),"
                      " has_column_privilege('directoryusers', '\"Metadata\".\"PartInstances\"', 'instanceid',"
                      " 'REFERENCES'),"
                      " has_column_privilege('directoryusers', '\"Metadata\".\"Parts\"', 'docid', 'REFERENCES')"),
            "t|t|f");

  // The build role: no login, no extra rights, inherits, CONNECT and TEMPORARY here.
  const std::string role = ToQuottedAndEscapedString(mBuildRole);
  EXPECT_EQ(PgListing("postgres",
                      "SELECT rolcanlogin, rolsuper, rolcreatedb, rolcreaterole, rolreplication, rolinherit"
                      " FROM pg_roles WHERE rolname = " +
                          role),
            "f|f|f|f|f|t");
  EXPECT_EQ(PgListing("postgres", "SELECT has_database_privilege(" + role + ", " + ToQuottedAndEscapedString(mBuild) +
                                      ", 'CONNECT'), has_database_privilege(" + role + ", " +
                                      ToQuottedAndEscapedString(mBuild) + ", 'TEMPORARY'), has_database_privilege(" +
                                      role + ", " + ToQuottedAndEscapedString(mBuild) + ", 'CREATE')"),
            "t|t|f");
}

// A second run (a dump that held these objects, or a tool run again): the functions
// are replaced, "Confs" is empty again, the role is made again.
TEST_F(BuildDbTest, PostRestoreScriptRunsAgain) {
  ASSERT_TRUE(PgExec(mBuild, CreateOrUpdate("Metadata", "conf-1", "q", "{}", false, false)));
  // The same name, arguments and return type as the real function, which CREATE OR REPLACE needs
  // to take its place. The constant 'stale' shows afterwards whose body is in force.
  ASSERT_TRUE(PgExec(mBuild,
                     "CREATE OR REPLACE FUNCTION \"Metadata\".generateDbComment() RETURNS text"
                     " LANGUAGE sql AS $$ SELECT 'stale' $$"));
  zqtest::CapturingLog log;
  ASSERT_TRUE(mKnife.runPgScript(PgParameters(mBuild), zqtest::builddb::kPostRestoreScript));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM \"Metadata\".\"Confs\""), "0");
  EXPECT_NE(PgScalar(mBuild, "SELECT \"Metadata\".generateDbComment()"), "stale");
  EXPECT_EQ(PgScalar("postgres", "SELECT has_database_privilege(" + ToQuottedAndEscapedString(mBuildRole) + ", " +
                                     ToQuottedAndEscapedString(mBuild) + ", 'TEMPORARY')"),
            "t");
}

TEST_F(BuildDbTest, ConfStoreKeepsReplacesAndInvalidates) {
  ASSERT_TRUE(PgExec(mBuild, createForeignTables() + kSearchResults));
  // First store with the cache; then the same conf again keeps row and cache time.
  ASSERT_TRUE(PgExec(mBuild, CreateOrUpdate("Metadata", "conf-1", "q-links", "{\"a\":1}", true, false)));
  // In this fixture "q-links" is answered by {4,5} and "q-one" by {1,2}, so the array tells which
  // query the cache was computed for.
  EXPECT_EQ(confRow("conf-1"), "{\"a\":1}|q-links|{4,5}|t");
  // Kept to compare with later: an equal time proves that the cache was left alone, where an equal
  // array could also come from computing it again.
  const std::string time = PgScalar(mBuild, "SELECT cachetimestamp FROM \"Metadata\".\"Confs\"");
  ASSERT_TRUE(PgExec(mBuild, CreateOrUpdate("Metadata", "conf-1", "q-links", "{\"a\":1}", false, false)));
  EXPECT_EQ(PgScalar(mBuild, "SELECT cachetimestamp FROM \"Metadata\".\"Confs\""), time);
  // Unchanged with update-cache but without force: not recomputed.
  ASSERT_TRUE(PgExec(mBuild, CreateOrUpdate("Metadata", "conf-1", "q-links", "{\"a\":1}", true, false)));
  EXPECT_EQ(PgScalar(mBuild, "SELECT cachetimestamp FROM \"Metadata\".\"Confs\""), time);

  // A changed query replaces the row: without update-cache no cache; with it (force
  // false) the new row's missing cache is computed.
  ASSERT_TRUE(PgExec(mBuild, CreateOrUpdate("Metadata", "conf-1", "q-one", "{\"a\":1}", false, true)));
  // Force was true in this call, yet no cache appears: without update-cache it has no effect. The
  // old array {4,5} went with the old query, for which alone it was right.
  EXPECT_EQ(confRow("conf-1"), "{\"a\":1}|q-one|<NULL>|f");
  ASSERT_TRUE(PgExec(mBuild, CreateOrUpdate("Metadata", "conf-1", "q-one", "{\"a\":2}", true, false)));
  EXPECT_EQ(confRow("conf-1"), "{\"a\":2}|q-one|{1,2}|t");

  // Invalidation clears the cache; an instance without leaves rejects nothing.
  ASSERT_TRUE(PgExec(mBuild, "SELECT \"Metadata\".confs_invalidate('Metadata', 'conf-1')"));
  EXPECT_EQ(confRow("conf-1"), "{\"a\":2}|q-one|<NULL>|f");
  ASSERT_TRUE(PgExec(mBuild, CreateOrUpdate("Metadata", "conf-2", "q-empty", "{}", true, false)));
  EXPECT_EQ(confRow("conf-2"), "{}|q-empty|{1,5}|t");
}

// The first listing depends on both statements sharing one transaction: now() is fixed at its
// start, so a cache time later than it must come from the running clock. With now() as the stamp
// the two would be equal and the comparison f. A listing returns the rows of the last statement
// sent, which is why the boolean of confs_updateCache does not appear in the expected texts.
TEST_F(BuildDbTest, ConfCacheComputation) {
  ASSERT_TRUE(PgExec(mBuild, createForeignTables() + kSearchResults +
                                 CreateOrUpdate("Metadata", "conf-1", "q-links", "{}", false, false)));
  // Computed in the caller's transaction, stamped with the wall clock after its start.
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT \"Metadata\".confs_updateCache('Metadata', 'conf-1', false);"
                      "SELECT partinstancesleavesrangecache, cachetimestamp > now()::timestamp"
                      " FROM \"Metadata\".\"Confs\""),
            "{4,5}|t");
  // A present cache is kept unless forced.
  ASSERT_TRUE(PgExec(mBuild, "UPDATE \"Metadata\".\"Confs\" SET partinstancesleavesrangecache = '{9,9}'"));
  // {9,9} is a value the query does not give, so finding it again proves that nothing was
  // computed.
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT \"Metadata\".confs_updateCache('Metadata', 'conf-1', false);"
                      "SELECT partinstancesleavesrangecache FROM \"Metadata\".\"Confs\""),
            "{9,9}");
  EXPECT_EQ(PgListing(mBuild,
                      "SELECT \"Metadata\".confs_updateCache('Metadata', 'conf-1', true);"
                      "SELECT partinstancesleavesrangecache FROM \"Metadata\".\"Confs\""),
            "{4,5}");
  EXPECT_EQ(PgScalar(mBuild, "SELECT \"Metadata\".confs_updateCache('Metadata', 'no-such-conf', true)"), "f");
  // A build without leaves keeps the empty set.
  EXPECT_EQ(PgListing(mBuild,
                      "DELETE FROM \"Metadata\".\"PartInstancesLeaves\";"
                      "SELECT \"Metadata\".confs_updateCache('Metadata', 'conf-1', true);"
                      "SELECT partinstancesleavesrangecache FROM \"Metadata\".\"Confs\""),
            "{}");
}

// The foreign table itself cannot be read here: a direct computation fails, the one
// inside confs_createOrUpdate is swallowed and the row stays without cache.
TEST_F(BuildDbTest, CacheErrorsAreSwallowedByCreateOrUpdate) {
  ASSERT_TRUE(PgExec(mBuild, createForeignTables()));
  // The result is t although both cache flags are set and the computation failed: it tells that
  // the conf was stored. The error has to be caught inside the function, since an uncaught one
  // would undo the insert with the rest of the statement.
  EXPECT_EQ(PgScalar(mBuild, CreateOrUpdate("Metadata", "conf-1", "q-links", "{}", true, true)), "t");
  EXPECT_EQ(confRow("conf-1"), "{}|q-links|<NULL>|f");
  EXPECT_NE(PgError(mBuild, "SELECT \"Metadata\".confs_updateCache('Metadata', 'conf-1', true)")
                .find("foreign-data wrapper \"morvantapgfdw\" has no handler"),
            std::string::npos);
}

TEST_F(BuildDbTest, SchemaSelectors) {
  // A session selects its own schema, "UserData_" followed by the braced lower-case id. The braces
  // and capitals make quoting necessary wherever the name stands as an identifier.
  const std::string session = "{0123abcd-4567-89ef-0123-456789abcdef}";
  const std::string schema = QuotedIdentifier("UserData_" + session);
  ASSERT_TRUE(PgExec(mBuild, "CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                                 ".\"Confs\" (LIKE \"Metadata\".\"Confs\" INCLUDING ALL);"));
  // A session's conf goes to the session's copy only, and the path names it quoted.
  EXPECT_EQ(PgListing(mBuild, CreateOrUpdate(session, "conf-s", "q", "{}", false, false) +
                                  "SELECT current_setting('search_path')"),
            "\"UserData_" + session + "\", public");
  EXPECT_EQ(confRow("conf-s", schema), "{}|q|<NULL>|f");
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM \"Metadata\".\"Confs\""), "0");
  // Invalidating a conf that is not there raises nothing, and still sets the search path. public
  // follows the chosen schema in both cases, so names missing from it are looked up there.
  EXPECT_EQ(
      PgListing(mBuild, "SELECT \"Metadata\".confs_invalidate('Metadata', 'x'); SELECT current_setting('search_path')"),
      "\"Metadata\", public");

  // The tests above pass the exact word Metadata and a braced lower-case id. These texts come near
  // and still have to fail: by case, by missing braces, by something after the closing brace, or
  // by being empty.
  const char* const refused[] = {
      "{0123ABCD-4567-89ef-0123-456789abcdef}",  // an upper-case digit
      "0123abcd-4567-89ef-0123-456789abcdef",    // no braces
      "{0123abcd-4567-89ef-0123-456789abcdef}\"; DROP TABLE x; --",
      "metadata",
      "",
  };
  for (const char* selector : refused) {
    for (const std::string& call :
         {CreateOrUpdate(selector, "conf-x", "q", "{}", false, false),
          "SELECT \"Metadata\".confs_invalidate(" + ToQuottedAndEscapedString(selector) + ", 'conf-x')",
          "SELECT \"Metadata\".confs_updateCache(" + ToQuottedAndEscapedString(selector) + ", 'conf-x', true)"}) {
      EXPECT_NE(PgError(mBuild, call).find("Sql injection detected"), std::string::npos) << call;
    }
  }
  // Null gets its own call because the helper writes texts only. It is also a case of its own for
  // the check: a comparison with null yields null, which an IF treats as not true.
  EXPECT_NE(PgError(mBuild, "SELECT \"Metadata\".confs_invalidate(NULL, 'conf-x')").find("Sql injection detected"),
            std::string::npos);
}

TEST_F(BuildDbTest, BuildPropertiesAndComment) {
  // Names in byte order ("B" before "_" before "a"), values always strings, escaped.
  ASSERT_TRUE(PgExec(mBuild,
                     "DELETE FROM \"Tessaryn\".\"BuildProperties\";"
                     "INSERT INTO \"Tessaryn\".\"BuildProperties\" VALUES ('a', '12'), ('B', '[1,2]'),"
                     " ('_', 'say \"hi\" \\ back' || chr(10) || chr(1) || '\u00e9')"));
  // Byte values give the order: B is 0x42, _ is 0x5F, a is 0x61. In the value of _ the quotes and
  // the backslash each gain a backslash, chr(10) becomes a backslash and an n, chr(1) a four-digit
  // escape, and the accented letter stays as it is. '12' and '[1,2]' look like JSON but remain
  // strings.
  const std::string expected = "{\"B\":\"[1,2]\",\"_\":\"say \\\"hi\\\" \\\\ back\\n\\u0001\u00e9\",\"a\":\"12\"}";
  EXPECT_EQ(PgScalar(mBuild, "SELECT \"Metadata\".getBuildPropertiesAsJson()"), expected);
  EXPECT_EQ(PgScalar(mBuild,
                     "SELECT (\"Metadata\".getBuildPropertiesAsJson()::json ->> '_') ="
                     " (SELECT property_value FROM \"Tessaryn\".\"BuildProperties\" WHERE property_name = '_')"),
            "t");
  EXPECT_EQ(PgScalar(mBuild, "SELECT \"Metadata\".generateDbComment();"), expected);
  EXPECT_EQ(PgScalar(mBuild,
                     "SELECT shobj_description(oid, 'pg_database') FROM pg_database"
                     " WHERE datname = current_database()"),
            expected);
  ASSERT_TRUE(PgExec(mBuild, "DELETE FROM \"Tessaryn\".\"BuildProperties\""));
  // No properties give an empty object. An aggregate over no rows is null, so this case does not
  // come out right by itself.
  EXPECT_EQ(PgScalar(mBuild, "SELECT \"Metadata\".generateDbComment()"), "{}");
}

TEST_F(BuildDbTest, ForeignTables) {
  const std::string options =
      "SELECT c.relname, s.srvname, array_to_string(t.ftoptions, ',') FROM pg_foreign_table t"
      " JOIN pg_class c ON c.oid = t.ftrelid JOIN pg_foreign_server s ON s.oid = t.ftserver ORDER BY 1";
  EXPECT_NE(PgError(mBuild, "SELECT \"Metadata\".createForeignDataWrapper('', 9200::int2)")
                .find("Elasticsearch index could not be empty"),
            std::string::npos);
  EXPECT_EQ(PgListing(mBuild, options), "");

  ASSERT_TRUE(PgExec(mBuild, createForeignTables()));
  // The object ids of the tables, kept to tell later whether they were made anew. A table altered
  // in place would keep its id.
  const std::string first =
      PgScalar(mBuild, "SELECT string_agg(ftrelid::text, ',' ORDER BY ftrelid) FROM pg_foreign_table");
  const std::string common = "address=127.0.0.1,port=9200,indexlist=project-index,";
  EXPECT_EQ(
      PgListing(mBuild, options),
      "elasticsearch|morvantapgfdwserver|" + common +
          "connectortype=elasticsearch,batchsize=5000,compressionlevel=9,fullerrormsg=false\n"
          "elasticsearchscroll|morvantapgfdwserver|" +
          common +
          "connectortype=elasticsearchscroll,batchsize=500,compressionlevel=9,scrolltimeout=2m,fullerrormsg=false\n"
          "elasticsearchsettings|morvantapgfdwserver|" +
          common +
          "connectortype=elasticsearchsettings\n"
          "elasticsearchtermagg|morvantapgfdwserver|" +
          common + "connectortype=elasticsearchtermagg,compressionlevel=9,defaultmaxtermcount=1000");
  EXPECT_EQ(
      PgListing(mBuild,
                "SELECT c.relname, string_agg(format_type(a.atttypid, a.atttypmod) || ' ' || a.attname, ','"
                " ORDER BY a.attnum) FROM pg_foreign_table t JOIN pg_class c ON c.oid = t.ftrelid"
                " JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 GROUP BY 1 ORDER BY 1"),
      "elasticsearch|text docid,bytea doccontent,real score,text query,text doctype,text sourcefilter\n"
      "elasticsearchscroll|text docid,bytea doccontent,real score,text query,text doctype,text sourcefilter\n"
      "elasticsearchsettings|text result\n"
      "elasticsearchtermagg|text attrname,bytea attrterms,integer termcount,integer maxtermcount,text filterquery");

  // Again, with another index and the largest port an int2 holds: replaced, granted.
  ASSERT_TRUE(PgExec(mBuild, "SELECT \"Metadata\".createForeignDataWrapper('other''index',32767::int2);"));
  EXPECT_NE(PgScalar(mBuild, "SELECT string_agg(ftrelid::text, ',' ORDER BY ftrelid) FROM pg_foreign_table"), first);
  // The first three options are address, port and index list. DISTINCT folds the four tables into
  // one text only if they all agree, and the doubled quote of the SQL literal arrives as a single
  // one.
  EXPECT_EQ(
      PgScalar(mBuild, "SELECT string_agg(DISTINCT array_to_string(ftoptions[1:3], ','), ';') FROM pg_foreign_table"),
      "address=127.0.0.1,port=32767,indexlist=other'index");
  // The count guards against a table too few or one left over from the first call, which bool_and
  // would not notice.
  EXPECT_EQ(PgScalar(mBuild,
                     "SELECT bool_and(has_table_privilege('directoryusers', ftrelid, 'SELECT'))"
                     " AND count(*) = 4 FROM pg_foreign_table"),
            "t");
}

}  // namespace
