/*
 * Checks, against a live PostgreSQL server, the directory database that ServersSwissKnife creates,
 * gives new credentials and updates. The fixture drops the fixed database before and after each
 * test, and a test then calls the operation and reads the outcome back from three places: the
 * system catalogs, the rows of "Directory"."FrontEndUsers", and real logins with the role's
 * password. Two kinds of account run through it: front end users, which are rows holding a SHA-1
 * digest, and login roles, which belong to the whole cluster and so outlive the database. Failure
 * tests also compare the captured critical log lines and then check that rows and roles are as
 * they were before the call. Since the database name is fixed, two of these tests cannot run at
 * once on one server.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreQuoting.h"

// These tests share the fixed database "MorvantaDirectory" and the cluster-wide role
// "directoryfrontendgroup" (RESOURCE_LOCK MorvantaDirectory). Login roles are the
// tests' own; roles left by an earlier run are accepted.
namespace {

using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgDatabaseExists;
using zqtest::PgExec;
using zqtest::PgParameters;
using zqtest::PgQuery;
using zqtest::PgScalar;

// The name is mixed case, so SQL must quote it to keep the capitals. It also stands written out in
// the CONNECT check and in an expected log line below; a new name has to change there too.
const char kDb[] = "MorvantaDirectory";
const char kGroup[] = "directoryfrontendgroup";
// This and the two texts below are compared whole with logged lines, so their spelling has to
// equal the logged text byte for byte.
const char kCreateFailed[] = "createDirectoryDb failed to create admin acount";
const char kSetFailed[] = "setDirectoryDbCredentials failed to create admin acount";
const char kUpdateFailed[] = "updateDirectoryDb failed to update admin acount";

// SHA-1 of "" and "abc".
const char kDigestEmpty[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
// Most tests give the front end password "abc", so this digest in the table tells that the row
// came from that call and not from one using another password.
const char kDigestAbc[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Gives each test an absent directory database and removes the database and the test's login roles
// afterwards. GoogleTest builds a new fixture object per test, so the list of roles starts empty
// each time.
class DirectoryDbTest : public ::testing::Test {
 protected:
  // The drop comes before the test because a database left by an aborted run would make
  // createDirectoryDb fail: it refuses to work on an existing one.
  void SetUp() override {
    ZQ_NEED_PG();
    mKnife.dropPgDb(PgParameters(kDb));
    // The result of the drop is not looked at; this check decides. ASSERT ends SetUp here, and
    // GoogleTest then does not run the test body.
    ASSERT_FALSE(PgDatabaseExists(kDb));
  }
  // The database goes first: PostgreSQL refuses to drop a role while objects or grants in some
  // database still depend on it. The group role is not in the list and stays on the server.
  void TearDown() override {
    mKnife.dropPgDb(PgParameters(kDb));
    // IF EXISTS lets names pass that were noted but never became roles, as happens in the tests
    // where the call is meant to fail.
    for (const std::string& name : mRoles) PgExec("postgres", "DROP ROLE IF EXISTS " + QuotedIdentifier(name));
  }

  // A login role name of the test's own, dropped after it.
  std::string role(const std::string& name) {
    // The name is noted before the role exists, so a test that stops at an ASSERT halfway still
    // has its role dropped. A name that skips this call stays on the cluster.
    mRoles.push_back(name);
    return name;
  }
  // For tests that need just a fresh name; a name with a chosen ending or length goes through
  // role() directly.
  std::string uniqueRole(const std::string& prefix) { return role(zqtest::UniqueName(prefix)); }

  // The first pair becomes a row in "FrontEndUsers", the second a login role of the server;
  // swapping them still compiles, as all four are strings. The connection starts at "postgres"
  // because the directory database does not exist yet.
  bool create(const std::string& frontEndLogin, const std::string& frontEndPassword, const std::string& roleName,
              const std::string& rolePassword) {
    return mKnife.createDirectoryDb(PgParameters("postgres"), frontEndLogin, frontEndPassword, roleName, rolePassword);
  }

  // Opens a real connection, so it asks the server itself whether the password is right. The
  // checks for a refused password need a server that demands one: under "trust" authentication
  // every password would open.
  static bool canLogIn(const std::string& login, const std::string& password) {
    vkPgDb::vkPostgreConnectionParameters parameters = PgParameters(kDb);
    parameters.setLogin(login);
    parameters.setPassword(password);
    vkPgDb::vkPostgreConnection connection(parameters);
    return connection.open();
  }
  // Gives "login=digest" pairs joined by "|", ordered by login, or "" for no pair. A row whose
  // password is NULL does not show: NULL makes the whole concatenation NULL and string_agg skips
  // it. With admin/"abc" and other/NULL the result is just "admin=" and the digest of "abc".
  static std::string frontEndUsers() {
    return PgScalar(kDb,
                    "SELECT coalesce(string_agg(login || '=' || password, '|' ORDER BY login), '') FROM "
                    "\"Directory\".\"FrontEndUsers\"");
  }
  // Compares the stored name exactly, case included, and takes it as a literal, so names with
  // quotes or dollar signs can be asked for as well.
  static bool roleExists(const std::string& name) {
    return PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname=" + ToQuottedAndEscapedString(name)) ==
           "1";
  }
  // MEMBER counts direct and indirect membership. pg_has_role raises an error for an unknown role,
  // so the answer has a meaning only once the role has been made.
  static bool inGroup(const std::string& name) {
    return PgScalar("postgres", "SELECT pg_has_role(" + ToQuottedAndEscapedString(name) +
                                    ", 'directoryfrontendgroup', "
                                    "'MEMBER')") == "t";
  }

  // Serves SetUp, the test body and TearDown alike.
  zq::deployment::ServersSwissKnife mKnife;
  // Dropping the database does not remove roles, since they belong to the cluster; TearDown needs
  // this list to find them.
  std::vector<std::string> mRoles;
};

// "schema.table: column type [NN] [default]" per table, serial defaults as "serial".
std::map<std::string, std::string> TableColumns() {
  // Builds one text per table or view from the catalogs. attnum > 0 leaves out system columns,
  // attisdropped leaves out deleted ones, and ordering by attnum makes a moved column show as a
  // difference. A nextval default is shortened to "serial", so a bigserial key reads "entryid
  // bigint NN serial" whatever its sequence is called.
  const zqtest::SqlRows rows = PgQuery(
      kDb,
      "SELECT n.nspname || '.' || c.relname, string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || "
      "CASE WHEN a.attnotnull THEN ' NN' ELSE '' END || coalesce(' ' || CASE WHEN pg_get_expr(d.adbin, d.adrelid) "
      "LIKE 'nextval(%' THEN 'serial' ELSE pg_get_expr(d.adbin, d.adrelid) END, ''), ', ' ORDER BY a.attnum) "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
      "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
      "WHERE n.nspname LIKE 'Directory%' AND c.relkind IN ('r', 'v') GROUP BY 1");
  std::map<std::string, std::string> out;
  // GROUP BY 1 yields one row per "schema.table", so no entry overwrites another.
  for (const auto& row : rows.rows) out[row[0]] = row[1];
  return out;
}

// The first cell of every row; one "<error: ...>" entry when the query fails.
std::vector<std::string> Column(const std::string& sql) {
  const zqtest::SqlRows rows = PgQuery(kDb, sql);
  // The error text takes the place of the values, so a comparison with the expected list fails and
  // prints the server's message rather than an unexplained empty list.
  if (!rows.ok) return {"<error: " + rows.error + ">"};
  std::vector<std::string> out;
  for (const auto& row : rows.rows) out.push_back(row[0]);
  return out;
}

// Compares what the server holds after creation, object by object, rather than the script texts.
// Each list is complete for its query, so an added object fails the test just as a missing one
// does, and a change to the scripts has to be entered here too.
TEST_F(DirectoryDbTest, CreatesTheCatalogFromTheThreeScripts) {
  const std::string login = uniqueRole("dir_fe");
  // Opened before the call, so that whatever creation logs is caught; a good run is expected to
  // log nothing at any level.
  zqtest::CapturingLog log;
  ASSERT_TRUE(create("admin", "abc", login, "role-pass"));
  EXPECT_TRUE(log.entries().empty());

  // Types and defaults stand as PostgreSQL prints them, for example ''::text for an empty text
  // default. The entries without NN and defaults from "Directory.UsersWithGrps" on are views:
  // PostgreSQL does not carry either over to a view's columns.
  const std::map<std::string, std::string> expected = {
      {"DirectoryLogs.UserAccessLog",
       "entryid bigint NN serial, ts timestamp without time zone NN now(), infojson json NN"},
      {"DirectoryLogs.ProxyAuthRequestLog",
       "entryid bigint NN serial, ts timestamp without time zone NN now(), requesttype text NN, requestresult text "
       "NN, proxyaddress text NN, informations text NN ''::text"},
      {"DirectoryLogs.DirectoryChangesLog",
       "entryid bigint NN serial, ts timestamp without time zone NN now(), action text NN, informations text NN"},
      {"DirectoryLogs.PerfMonitor", "statname text NN, csvvalue text NN ''::text"},
      {"DirectoryPrivate.Users",
       "userid bigint NN serial, login text NN, passwordhash bytea, email text NN ''::text, enabled boolean NN false, "
       "updatepasswordonnextlogin boolean NN false, onlinesince timestamp with time zone, connectedtodbid bigint NN 0"},
      {"DirectoryPrivate.Groups",
       "groupid bigint NN serial, groupuuid text NN replace((uuid_generate_v4())::text, '-'::text, ''::text), "
       "groupname text NN, groupfeatures text[] NN"},
      {"DirectoryPrivate.GroupsUsers", "groupid bigint NN, userid bigint NN"},
      {"DirectoryPrivate.Proxies",
       "proxyid bigint NN serial, url text NN, portpg integer NN, portcouch integer NN 0, porthttp integer NN 0, "
       "portelasticsearch integer NN 0, login text NN, passwordciphered bytea NN, label text NN ''::text, acceptusers "
       "boolean NN true, proxyrole integer NN 0, daemondbversion text NN ''::text, daemonversion text NN ''::text, "
       "pgserverversion text NN ''::text, httpserverversion text NN ''::text, couchserverversion text NN ''::text, "
       "elasticserverversion text NN ''::text, fileserverpath text NN '/'::text, couchserverpath text NN '/'::text, "
       "elasticsearchserverpath text NN '/'::text, isdaemonrunning boolean NN false, isonline boolean NN false, "
       "isloginvalid boolean NN false, ishttponline boolean NN false, iscouchonline boolean NN false, "
       "isallversionvalid boolean NN false, logerrorlevel integer NN 0, iselasticonline boolean NN false, "
       "userconnectedcount integer NN 0"},
      {"DirectoryPrivate.Events", "eventid bigint NN serial, eventdata text NN"},
      {"DirectoryPrivate.ClientMessages",
       "msgid bigint NN serial, json json NN '{}'::json, validfromts timestamp with time zone, validuntilts timestamp "
       "with time zone NN (now() + '12:00:00'::interval)"},
      {"DirectoryPrivate.GenerationProjects",
       "proxyid bigint NN, projectid text NN, projectstatus integer NN 0, projectstatusjsonb64 text NN ''::text, "
       "properties text NN ''::text, lasterrormsg text NN ''::text"},
      {"DirectoryPrivate.ProxySources",
       "sourceid bigint NN serial, proxyid bigint NN, proxysourceid bigint NN, projectid text NN"},
      {"DirectoryPrivate.AssetLinks", "proxyida bigint NN, proxyidb bigint NN"},
      {"DirectoryPrivate.ProxyBuilds",
       "dbid bigint NN serial, proxyid bigint NN, buildid text NN, projectid text NN, builddbcommentlight text NN, "
       "builddbcommentzip bytea NN, status integer NN, statustimestamp text NN ''::text, packstatus integer NN, "
       "errorlog text NN, buildversion text NN ''::text"},
      {"DirectoryPrivate.ProxyCouchDbsInfo",
       "cdbid bigint NN serial, proxyid bigint NN, dbname text NN, projectid text NN, isassetdb boolean NN, "
       "isdbavailable boolean NN, isindexavailable boolean NN"},
      {"DirectoryPrivate.GroupsProjectId", "groupid bigint NN, projectid text NN"},
      {"DirectoryPrivate.DaemonInfo",
       "keyid integer NN 1, starttick timestamp without time zone NN, lasttick timestamp without time zone NN, "
       "daemonprocessuuid text NN, daemonversion text NN ''::text, logerrorlevel integer NN 0"},
      {"DirectoryPrivate.ClientVersions",
       "applicationname text NN ''::text, systemname text NN ''::text, softwareversion text NN ''::text, "
       "fullsoftwareversion text NN ''::text, url text NN ''::text"},
      {"Directory.Settings", "propname text NN, propvalue text NN"},
      {"Directory.UsersResetPwd",
       "userid bigint NN, expirationdate bigint NN, resetid text NN, isactivation boolean NN false"},
      {"Directory.FrontEndUsers", "login text NN, password text"},
      {"Directory.Version", "rowid integer NN 1, major integer NN, minor integer NN"},
      {"Directory.UsersWithGrps",
       "userid bigint, login text, email text, enabled boolean, updatepasswordonnextlogin boolean, onlinesince text, "
       "grps bigint[]"},
      {"Directory.Groups", "groupid bigint, groupuuid text, groupname text, groupfeatures text[]"},
      {"Directory.Projects", "projectid text, projectcomment text"},
      {"Directory.Proxies",
       "proxyid bigint, url text, portpg integer, portcouch integer, porthttp integer, portelasticsearch integer, "
       "login text, label text, acceptusers boolean, fileserverpath text, couchserverpath text, "
       "elasticsearchserverpath text, proxyrole integer, daemondbversion text, daemonversion text, pgserverversion "
       "text, httpserverversion text, couchserverversion text, elasticserverversion text, isdaemonrunning boolean, "
       "isonline boolean, isloginvalid boolean, ishttponline boolean, iscouchonline boolean, isallversionvalid "
       "boolean, iselasticonline boolean, userconnectedcount integer, dblist bigint[], srcproxyid bigint[], "
       "srcprojectid text[]"},
      {"Directory.Databases", "dbid bigint, projectid text, builddbcommentziphexencoded text, grps bigint[]"},
      {"Directory.AssetLinks",
       "proxyid bigint, proxylabel text, proxyrole integer, isdaemonrunning boolean, isonline boolean, isloginvalid "
       "boolean, ishttponline boolean, iscouchonline boolean, isallversionvalid boolean, iselasticonline boolean, "
       "proxyprojectidlist bigint[], proxyprojectlabellist text[], proxyassetidlist bigint[], proxyassetslabellist "
       "text[]"},
  };
  const std::map<std::string, std::string> actual = TableColumns();
  // Looks up each expected table by name, so a mismatch is reported for that table alone and the
  // others are still compared.
  for (const auto& table : expected) {
    const auto found = actual.find(table.first);
    // Has to be an ASSERT: the next line reads through the iterator, which must not be done at
    // end().
    ASSERT_NE(found, actual.end()) << table.first;
    EXPECT_EQ(found->second, table.second) << table.first;
  }
  // Every expected name was found above, so equal sizes leave no room for an unexpected table or
  // view.
  EXPECT_EQ(actual.size(), expected.size());

  // Named constraints (contype: c check, f foreign key, u unique, p primary key).
  EXPECT_EQ(Column("SELECT string_agg(conname || ':' || contype::text, ',' ORDER BY conname COLLATE \"C\") FROM "
                   "pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace WHERE n.nspname LIKE 'Directory%' "
                   "AND contype <> 'p' AND conname NOT LIKE '%\\_key'"),
            std::vector<std::string>{
                "AssetLinks_proxyid_check:c,AssetLinks_proxyid_fkey:f,AssetLinks_proxysourceid_fkey:f,"
                "DaemonInfo_singlerow:c,Events_datalength:c,FrontEndUsers_login_check:c,"
                "FrontEndUsers_passwordlen_check:c,GenerationProjects_proxyid_fkey:f,GenerationProjects_unique:u,"
                "GroupsProjectId_grpid_fkey:f,GroupsProjectId_unique_check:u,GroupsUsers_grpid_fkey:f,"
                "GroupsUsers_grpuser_check:u,GroupsUsers_userid_fkey:f,Groups_groupname_char_check:c,"
                "Groups_groupname_check:c,Proxies_loginlength_check:c,Proxies_urllength:c,Proxies_urlport_check:u,"
                "ProxyBuilds_proxyid_fkey:f,ProxyBuilds_unique_check:u,ProxyCouchDbsInfo_proxyid_fkey:f,"
                "ProxyCouchDbsInfo_unique_check:u,ProxySources_projectidlength:c,"
                "ProxySources_proxyid_fkey:f,ProxySources_proxyidproxysourceid_check:c,"
                "ProxySources_proxyidproxysourceidprojectid_check:u,ProxySources_proxysourceid_fkey:f,"
                "UsersResetPwd_userid_fkey:f,Users_login_check:c,Users_passwordlen_check:c,Version_major:c,"
                "Version_minor:c,Version_rowid:c"});
  // Primary keys and the unique columns.
  EXPECT_EQ(Column("SELECT string_agg(d, ' ' ORDER BY d COLLATE \"C\") FROM (SELECT conrelid::regclass::text || "
                   "'(' || pg_get_constraintdef(c.oid) || ')' AS d FROM pg_constraint c JOIN pg_namespace n ON n.oid = "
                   "c.connamespace WHERE n.nspname "
                   "LIKE 'Directory%' AND (contype = 'p' OR conname LIKE '%\\_key')) k"),
            std::vector<std::string>{
                "\"Directory\".\"FrontEndUsers\"(PRIMARY KEY (login)) \"Directory\".\"Settings\"(PRIMARY KEY "
                "(propname)) \"Directory\".\"UsersResetPwd\"(PRIMARY KEY (userid)) \"Directory\".\"Version\"(PRIMARY "
                "KEY (rowid)) \"DirectoryLogs\".\"PerfMonitor\"(PRIMARY KEY (statname)) "
                "\"DirectoryPrivate\".\"ClientMessages\"(PRIMARY KEY (msgid)) \"DirectoryPrivate\".\"DaemonInfo\"("
                "PRIMARY KEY (keyid)) \"DirectoryPrivate\".\"Events\"(PRIMARY KEY (eventid)) "
                "\"DirectoryPrivate\".\"Groups\"(PRIMARY KEY (groupid)) \"DirectoryPrivate\".\"Groups\"(UNIQUE "
                "(groupname)) \"DirectoryPrivate\".\"Groups\"(UNIQUE (groupuuid)) "
                "\"DirectoryPrivate\".\"Proxies\"(PRIMARY KEY (proxyid)) \"DirectoryPrivate\".\"ProxyBuilds\"("
                "PRIMARY KEY (dbid)) \"DirectoryPrivate\".\"ProxyCouchDbsInfo\"(PRIMARY KEY (cdbid)) "
                "\"DirectoryPrivate\".\"ProxySources\"(PRIMARY KEY (sourceid)) \"DirectoryPrivate\".\"Users\"("
                "PRIMARY KEY (userid)) \"DirectoryPrivate\".\"Users\"(UNIQUE (login))"});
  // The index is on a function of both columns, so two rows collide when get_asset_idx returns the
  // same array for them, not simply when the columns match. The regclass text needs its inner
  // double quotes to keep the capitals of the schema.
  EXPECT_EQ(PgScalar(kDb, "SELECT pg_get_indexdef('\"DirectoryPrivate\".asset_idx'::regclass)"),
            "CREATE UNIQUE INDEX asset_idx ON \"DirectoryPrivate\".\"AssetLinks\" USING btree "
            "(\"DirectoryPrivate\".get_asset_idx(proxyida, proxyidb))");

  // tgisinternal drops the triggers that PostgreSQL makes itself for foreign keys. The "C"
  // collation sorts by byte, which puts "GroupsUsers_log" before "Groups_log": "U" is 0x55 and "_"
  // is 0x5F. A language collation could order them otherwise from one server to the next.
  EXPECT_EQ(Column("SELECT pg_get_triggerdef(t.oid) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN "
                   "pg_namespace n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND n.nspname LIKE "
                   "'Directory%' ORDER BY t.tgname COLLATE \"C\""),
            (std::vector<std::string>{
                "CREATE TRIGGER \"ClientVersions\" AFTER INSERT OR DELETE OR UPDATE OF applicationname, systemname, "
                "softwareversion, fullsoftwareversion, url ON \"DirectoryPrivate\".\"ClientVersions\" FOR EACH "
                "STATEMENT EXECUTE FUNCTION \"DirectoryPrivate\".triggerprocedure('ClV')",
                "CREATE TRIGGER \"GroupsUsers_log\" AFTER INSERT OR DELETE ON \"DirectoryPrivate\".\"GroupsUsers\" "
                "FOR EACH ROW EXECUTE FUNCTION \"DirectoryPrivate\".triggerloggroupsusersprocedure()",
                "CREATE TRIGGER \"Groups_log\" AFTER INSERT OR DELETE OR UPDATE OF groupname, groupfeatures ON "
                "\"DirectoryPrivate\".\"Groups\" FOR EACH ROW EXECUTE FUNCTION "
                "\"DirectoryPrivate\".triggerloggroupsprocedure()",
                "CREATE TRIGGER \"Proxies\" AFTER INSERT OR DELETE OR UPDATE OF url, portpg, portcouch, porthttp, "
                "portelasticsearch, login, passwordciphered, acceptusers ON \"DirectoryPrivate\".\"Proxies\" FOR "
                "EACH STATEMENT EXECUTE FUNCTION \"DirectoryPrivate\".triggerprocedure('Prox')",
                "CREATE TRIGGER \"Users\" AFTER INSERT OR DELETE OR UPDATE OF login, passwordhash, enabled, "
                "updatepasswordonnextlogin ON \"DirectoryPrivate\".\"Users\" FOR EACH STATEMENT EXECUTE FUNCTION "
                "\"DirectoryPrivate\".triggerprocedure('Usr')",
                "CREATE TRIGGER \"Users_log\" AFTER INSERT OR DELETE OR UPDATE OF login, passwordhash, enabled ON "
                "\"DirectoryPrivate\".\"Users\" FOR EACH ROW EXECUTE FUNCTION "
                "\"DirectoryPrivate\".triggerlogusersprocedure()",
            }));

  // Rules: table, event and payload; every one ALSO (the statement itself runs).
  EXPECT_EQ(
      Column(
          "SELECT c.relname || ' ' || r.rulename || ' ' || r.ev_type::text || ' ' || substring(pg_get_ruledef(r.oid) "
          "from 'NOTIFY \"DbChangeChannel\", ''([A-Za-z_]+)''') FROM pg_rewrite r JOIN pg_class c ON c.oid = "
          "r.ev_class JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname LIKE 'Directory%' AND "
          "r.rulename <> '_RETURN' AND NOT r.is_instead ORDER BY c.relname COLLATE \"C\", r.ev_type"),
      (std::vector<std::string>{
          "AssetLinks AssetLinks_update 2 U_AssetLinks",
          "AssetLinks AssetLinks_insert 3 I_AssetLinks",
          "AssetLinks AssetLinks_delete 4 D_AssetLinks",
          "ClientMessages ClientMessages_insert 3 I_Msg",
          "Events Events_insert 3 I_Evt",
          "Groups GroupsChange_update 2 U_Grp",
          "Groups GroupsChange_insert 3 I_Grp",
          "Groups GroupsChange_delete 4 D_Grp",
          "GroupsProjectId GroupsProjectId_update 2 U_GrpPrj",
          "GroupsProjectId GroupsProjectId_insert 3 I_GrpPrj",
          "GroupsProjectId GroupsProjectId_delete 4 D_GrpPrj",
          "GroupsUsers GroupsUsersChange_update 2 U_GrpUsr",
          "GroupsUsers GroupsUsersChange_insert 3 I_GrpUsr",
          "GroupsUsers GroupsUsersChange_delete 4 D_GrpUsr",
          "ProxyBuilds ProxyBuilds_update 2 U_ProxBu",
          "ProxyBuilds ProxyBuilds_insert 3 I_ProxBu",
          "ProxyBuilds ProxyBuilds_delete 4 D_ProxBu",
          "ProxyCouchDbsInfo ProxyCouchDbsInfo_update 2 U_ProxCdb",
          "ProxyCouchDbsInfo ProxyCouchDbsInfo_insert 3 I_ProxCdb",
          "ProxyCouchDbsInfo ProxyCouchDbsInfo_delete 4 D_ProxCdb",
          "ProxySources ProxySources_update 2 U_ProxSrc",
          "ProxySources ProxySources_insert 3 I_ProxSrc",
          "ProxySources ProxySources_delete 4 D_ProxSrc",
      }));

  // Each line holds schema, name, argument names and types, result and language, so renaming an
  // argument also shows here. Sorting by byte puts "Directory." before "DirectoryPrivate.", as "."
  // comes before "P".
  EXPECT_EQ(Column("SELECT n.nspname || '.' || p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ') ' "
                   "|| pg_get_function_result(p.oid) || ' ' || l.lanname FROM pg_proc p JOIN pg_namespace n ON n.oid "
                   "= p.pronamespace JOIN pg_language l ON l.oid = p.prolang WHERE n.nspname LIKE 'Directory%' ORDER "
                   "BY n.nspname || '.' || p.proname COLLATE \"C\""),
            (std::vector<std::string>{
                "Directory.assetlinks_createlink(pproxyida bigint, pproxyidb bigint) boolean plpgsql",
                "Directory.assetlinks_removelink(pproxyida bigint, pproxyidb bigint) boolean plpgsql",
                "Directory.groups_create(pgrpname text) bigint plpgsql",
                "Directory.groups_remove(pgrpid bigint) boolean plpgsql",
                "Directory.groups_setfeatures(pgrpid bigint, features text[]) boolean plpgsql",
                "Directory.groupsprojects_addtogroup(pprojectid text, pgrpid bigint) boolean plpgsql",
                "Directory.groupsprojects_removefromgroup(pprojectid text, pgrpid bigint) boolean plpgsql",
                "Directory.groupsprojects_setprojects(pgrpid bigint, pprojectids text[]) boolean plpgsql",
                "Directory.groupsusers_addtogroup(puserid bigint, pgrpid bigint) boolean plpgsql",
                "Directory.groupsusers_removefromgroup(puserid bigint, pgrpid bigint) boolean plpgsql",
                "Directory.groupsusers_setgroups(puserid bigint, pgrpids bigint[]) boolean plpgsql",
                "Directory.msgs_create(pjson text, pvalidfromoffsetsec integer, pvaliduntiloffsetsec integer) bigint "
                "plpgsql",
                "Directory.msgs_remove(pmsgid bigint) boolean plpgsql",
                "Directory.proxies_setacceptusers(pproxyid bigint, pactive boolean) boolean plpgsql",
                "Directory.proxysources_addsource(pdproxyid bigint, pprojectid text, pproxysrc bigint) boolean plpgsql",
                "Directory.proxysources_removesource(pproxyid bigint, psourceid bigint, pprojectid text) boolean "
                "plpgsql",
                "Directory.register_application_update(papplicationname text, psystemname text, psoftwareversion "
                "text, pfullsoftwareversion text, purl text) void plpgsql",
                "Directory.unregister_application_update(papplicationname text, psystemname text) void plpgsql",
                "Directory.users_changemail(puserid bigint, newmail text) boolean plpgsql",
                "Directory.users_changepwd(puserid bigint, newpwdhash bytea) boolean plpgsql",
                "Directory.users_create(plogin text, pemail text, ppasswordhash bytea) bigint plpgsql",
                "Directory.users_getuserstats() TABLE(ractiveusercount integer, rusercount integer, ronlineusers "
                "integer) plpgsql",
                "Directory.users_isuserexist(pusername text) boolean plpgsql",
                "Directory.users_remove(puserid bigint) boolean plpgsql",
                "Directory.users_rename(puserid bigint, newlogin text) boolean plpgsql",
                "Directory.users_setdata(plogin text, ppasswordhash bytea, penabled boolean, pupdatepassword boolean, "
                "pteams text[], pforce boolean) integer plpgsql",
                "Directory.users_setenable(puserid bigint, pisenable boolean) boolean plpgsql",
                "Directory.users_updatepwd(puserid bigint, pnewpwdhash bytea, pupdatepassonlogin boolean) boolean "
                "plpgsql",
                "DirectoryPrivate.get_asset_idx(pa bigint, pb bigint) bigint[] plpgsql",
                "DirectoryPrivate.get_project_comment(pjson text) text plpgsql",
                "DirectoryPrivate.insert_setting_if_not_exist(psettingname text, psettingvalue text) void plpgsql",
                "DirectoryPrivate.msgs_updateandreturntable() SETOF \"DirectoryPrivate\".\"ClientMessages\" plpgsql",
                "DirectoryPrivate.triggerloggroupsprocedure() trigger plpgsql",
                "DirectoryPrivate.triggerloggroupsusersprocedure() trigger plpgsql",
                "DirectoryPrivate.triggerlogusersprocedure() trigger plpgsql",
                "DirectoryPrivate.triggerprocedure() trigger plpgsql",
            }));
  // "i" stands for IMMUTABLE. PostgreSQL accepts only immutable functions in an index expression,
  // and asset_idx is built on this one.
  EXPECT_EQ(PgScalar(kDb, "SELECT provolatile FROM pg_proc WHERE proname = 'get_asset_idx'"), "i");

  // When the extension is missing the query has no row, and so no "t". The default of
  // "Groups".groupuuid calls uuid_generate_v4, which this extension provides.
  EXPECT_EQ(PgScalar(kDb, "SELECT extversion IS NOT NULL FROM pg_extension WHERE extname = 'uuid-ossp'"), "t");
  // The count comes along because max() alone would hide a second row: "1:5.0" means one row, with
  // major 5 and minor 0.
  EXPECT_EQ(PgScalar(kDb, "SELECT count(*) || ':' || max(major) || '.' || max(minor) FROM \"Directory\".\"Version\""),
            "1:5.0");
  // daemonuuid differs for every database, so its form is checked and printed as "true". The
  // pattern counts 12 + 1 + 3 + 1 + 15 = 32 lower-case hex digits with a 4 at the thirteenth place
  // and 8, 9, a or b at the seventeenth: a version 4 UUID without its dashes.
  EXPECT_EQ(PgScalar(kDb,
                     "SELECT string_agg(propname || '=' || CASE WHEN propname = 'daemonuuid' THEN "
                     "(propvalue ~ '^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$')::text ELSE propvalue END, "
                     "'|' ORDER BY propname COLLATE \"C\") FROM \"Directory\".\"Settings\""),
            "clienthardwarereportlevel=full|daemonuuid=true|directoryurlvalidityminute=1440|"
            "proxiesconnectiontimeoutsec=2|proxiesrefreshratesec=60|proxysourcerefreshrateminute=240|"
            "proxysourcevalidityminute=720|rolevalidityminute=5|servername=|verbose=1");
  // Proves that creation stored the digest of the front end password, and stored it for the login
  // given.
  EXPECT_EQ(frontEndUsers(), std::string("admin=") + kDigestAbc);
}

// Looks at the rights from two sides: what the catalogs say about the group, then what a
// connection made with the login role may really do.
TEST_F(DirectoryDbTest, GroupRoleAndRights) {
  const std::string login = uniqueRole("dir_fe");
  ASSERT_TRUE(create("admin", "abc", login, "role-pass"));

  // Joining a boolean to text prints "true" or "false", while a boolean selected alone comes back
  // as "t" or "f"; hence the two spellings in this test. The one attribute the group has is
  // INHERIT: it cannot log in itself and serves to pass on its rights.
  EXPECT_EQ(PgScalar("postgres",
                     "SELECT rolcanlogin || ',' || rolsuper || ',' || rolinherit || ',' || rolcreatedb || "
                     "',' || rolcreaterole || ',' || rolreplication FROM pg_roles WHERE rolname = "
                     "'directoryfrontendgroup'"),
            "false,false,true,false,false,false");
  EXPECT_EQ(
      PgScalar("postgres", "SELECT rolcanlogin FROM pg_roles WHERE rolname = " + ToQuottedAndEscapedString(login)),
      "t");
  // The login role takes its rights from this membership, which the connection further down
  // depends on.
  EXPECT_TRUE(inGroup(login));
  // The role password reached the server as a verifier, never as text it hashed.
  EXPECT_EQ(PgScalar("postgres",
                     "SELECT left(rolpassword, 19) FROM pg_authid WHERE rolname = " + ToQuottedAndEscapedString(login)),
            "SCRAM-SHA-256$4096:");
  EXPECT_TRUE(canLogIn(login, "role-pass"));
  // One letter short of the right password. A refusal here shows that the server does check it,
  // which gives the successful login above its meaning.
  EXPECT_FALSE(canLogIn(login, "role-pas"));

  // One question to has_table_privilege and the answer expected.
  struct Right {
    // Pasted into a quoted literal as it is, so it must hold no single quote. The double quotes
    // belong to it: the server reads the text as an identifier and would fold the capitals without
    // them.
    const char* object;
    // One privilege or a comma list; for a list PostgreSQL answers true as soon as one of them is
    // held.
    const char* privilege;
    bool granted;
  };
  // The rows expected to be false each name a single privilege on a "DirectoryLogs" table: the
  // group may add to the change log and read it, but not alter it.
  const Right rights[] = {
      {"\"Directory\".\"FrontEndUsers\"", "SELECT,INSERT,UPDATE,DELETE,TRUNCATE", true},
      {"\"Directory\".\"UsersWithGrps\"", "SELECT,UPDATE", true},
      {"\"DirectoryPrivate\".\"Users\"", "SELECT,INSERT,UPDATE,DELETE,TRUNCATE,REFERENCES,TRIGGER", true},
      {"\"DirectoryPrivate\".\"Proxies\"", "SELECT,TRUNCATE", true},
      {"\"DirectoryLogs\".\"DirectoryChangesLog\"", "SELECT,INSERT", true},
      {"\"DirectoryLogs\".\"DirectoryChangesLog\"", "UPDATE", false},
      {"\"DirectoryLogs\".\"UserAccessLog\"", "DELETE", false},
      {"\"DirectoryLogs\".\"PerfMonitor\"", "TRUNCATE", false},
  };
  for (const Right& right : rights) {
    EXPECT_EQ(PgScalar(kDb, std::string("SELECT has_table_privilege('directoryfrontendgroup', '") + right.object +
                                "', '" + right.privilege + "')"),
              right.granted ? "t" : "f")
        << right.object << " " << right.privilege;
  }
  // An INSERT that leaves a serial column to its default calls nextval, which needs a right on the
  // sequence besides the one on the table.
  for (const char* sequence :
       {"\"DirectoryPrivate\".\"ClientMessages_msgid_seq\"", "\"DirectoryLogs\".\"DirectoryChangesLog_entryid_seq\""}) {
    EXPECT_EQ(PgScalar(kDb, std::string("SELECT has_sequence_privilege('directoryfrontendgroup', '") + sequence +
                                "', 'USAGE,SELECT,UPDATE')"),
              "t")
        << sequence;
  }
  // Here the names carry no double quotes: has_schema_privilege takes the text as the plain name,
  // unlike the table form above. 'public' means every role of the server, so "true,false" says
  // that the schemas are open to the group but not to everyone.
  for (const char* schema : {"Directory", "DirectoryPrivate", "DirectoryLogs"}) {
    EXPECT_EQ(PgScalar(kDb, std::string("SELECT has_schema_privilege('directoryfrontendgroup', '") + schema +
                                "', 'USAGE') || ',' || has_schema_privilege('public', '" + schema + "', 'USAGE')"),
              "true,false")
        << schema;
  }
  EXPECT_EQ(PgScalar(kDb, "SELECT has_database_privilege('directoryfrontendgroup', 'MorvantaDirectory', 'CONNECT')"),
            "t");

  // What the front end does through its login: a function call that writes the
  // change log and reads the private tables.
  vkPgDb::vkPostgreConnectionParameters frontEnd = PgParameters(kDb);
  // From here on the statements run as the login role, not as the account the other checks use, so
  // the group's rights really decide.
  frontEnd.setLogin(login);
  frontEnd.setPassword("role-pass");
  vkPgDb::vkPostgreConnection connection(frontEnd);
  // Without a connection the statements below would say nothing about rights, so the test stops
  // here with the server's message.
  ASSERT_TRUE(connection.open()) << connection.getLastError();
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  // The NULL stands for the password hash, which "Users" allows: passwordhash is the column
  // without NN in the list of the first test.
  EXPECT_TRUE(query.execSynchronous("SELECT \"Directory\".users_create('ann', 'a@b', NULL)"))
      << query.getLastErrorMsg();
  EXPECT_TRUE(query.execSynchronous("SELECT count(*) FROM \"DirectoryLogs\".\"DirectoryChangesLog\""));
  // The same connection has just read this table, so the refusal concerns DELETE and not the table
  // as a whole.
  EXPECT_FALSE(query.execSynchronous("DELETE FROM \"DirectoryLogs\".\"DirectoryChangesLog\""));
}

// A second creation must fail without touching the database of the first. The row added by hand
// would be gone if the database had been dropped and made again.
TEST_F(DirectoryDbTest, AnExistingDatabaseStaysAsItWas) {
  const std::string login = uniqueRole("dir_fe");
  ASSERT_TRUE(create("admin", "abc", login, "p"));
  ASSERT_TRUE(PgExec(kDb, "INSERT INTO \"Directory\".\"Settings\" VALUES ('kept', 'yes')"));

  zqtest::CapturingLog log;
  // Uses another front end login and password, so that a write into the existing table would show
  // in frontEndUsers() at the end.
  EXPECT_FALSE(create("other", "x", login, "p"));
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  ASSERT_EQ(critical.size(), 2u);
  // rfind with position 0 can match only at the very start, so this tests a prefix; the rest of
  // the line is the server's own message and is not fixed here.
  EXPECT_EQ(critical[0].rfind("Sql error : ", 0), 0u) << critical[0];
  // Names the step that failed: creating the database. Failures later in the operation end in
  // kCreateFailed instead.
  EXPECT_EQ(critical[1], "createDirectoryDb : failed to create the db MorvantaDirectory");
  EXPECT_EQ(PgScalar(kDb, "SELECT propvalue FROM \"Directory\".\"Settings\" WHERE propname = 'kept'"), "yes");
  EXPECT_EQ(frontEndUsers(), std::string("admin=") + kDigestAbc);
}

// Each of the three operations gets a name for which no database exists. They can succeed only by
// going to the fixed one.
TEST_F(DirectoryDbTest, TheCallersDatabaseNameIsIgnored) {
  const std::string other = zqtest::UniqueName("dir_other");
  const std::string login = uniqueRole("dir_fe");
  ASSERT_TRUE(mKnife.createDirectoryDb(PgParameters(other), "admin", "abc", login, "p"));
  EXPECT_TRUE(PgDatabaseExists(kDb));
  EXPECT_FALSE(PgDatabaseExists(other));
  // Replaces "admin" by "second" with an empty password; the next call renames that row and gives
  // it "abc". The final "third=" with the digest of "abc" therefore needs both calls to have
  // reached the fixed database.
  EXPECT_TRUE(mKnife.setDirectoryDbCredentials(PgParameters(other), "second", "", login, "p"));
  EXPECT_TRUE(mKnife.updateDirectoryDb(PgParameters(other), "second", "third", "abc"));
  EXPECT_EQ(frontEndUsers(), std::string("third=") + kDigestAbc);
}

// A login outside letters, digits, "_" and "-" fails each operation, and the
// failing statement's log lines hold neither password.
TEST_F(DirectoryDbTest, ABadFrontEndLoginChangesNothing) {
  // The same role name serves all rounds and the good creation below, so a role left by a failed
  // round would be noticed.
  const std::string login = uniqueRole("dir_fe");
  // Has to be a text that would not turn up in a log line by chance, as the captured entries are
  // searched for it.
  const std::string rolePassword = "role secret 7";
  // A space, a dot, a quote, nothing at all, and a letter of two UTF-8 bytes: each lies outside
  // the allowed characters, the empty one for having none.
  for (const std::string bad : {"a b", "a.b", "a'b", "", "\xc3\xa9"}) {
    SCOPED_TRACE("login [" + bad + "]");
    zqtest::CapturingLog log;
    EXPECT_FALSE(create(bad, "fe secret", login, rolePassword));
    // Unlike the failure on an existing database, this one must leave no database behind, or the
    // next round would fail for the wrong reason.
    EXPECT_FALSE(PgDatabaseExists(kDb));
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 2u);
    EXPECT_EQ(critical[0].rfind("Sql error : ", 0), 0u) << critical[0];
    EXPECT_EQ(critical[1], kCreateFailed);
    // Goes through the entries of every level, not just the critical ones, since a password is not
    // to appear in any of them.
    for (const auto& entry : log.entries()) {
      EXPECT_EQ(entry.text.find(rolePassword), std::string::npos) << entry.text;
      EXPECT_EQ(entry.text.find("fe secret"), std::string::npos) << entry.text;
    }
  }
  // The block was part of the failed text: the role was not made.
  EXPECT_FALSE(roleExists(login));

  // Succeeds with the role name of the failed rounds, and gives the second half a database whose
  // content must survive.
  ASSERT_TRUE(create("admin", "abc", login, rolePassword));
  ASSERT_TRUE(PgExec(kDb, "INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('second', NULL)"));
  const std::string before = frontEndUsers();
  // A role name not used so far, so that its absence after each round can be put down to
  // setDirectoryDbCredentials alone.
  const std::string newRole = uniqueRole("dir_fe_new");
  for (const std::string bad : {"a b", "a.b", "a'b"}) {
    SCOPED_TRACE("login [" + bad + "]");
    zqtest::CapturingLog log;
    EXPECT_FALSE(mKnife.setDirectoryDbCredentials(PgParameters(kDb), bad, "x", newRole, rolePassword));
    EXPECT_EQ(log.texts(vk::vkLogCritical).back(), kSetFailed);
    // The old login is a valid one here; the new login is what gets refused.
    EXPECT_FALSE(mKnife.updateDirectoryDb(PgParameters(kDb), "admin", bad, "x"));
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    // Two lines from each of the two failed calls. Those of the update are therefore at index 2
    // and 3.
    ASSERT_EQ(critical.size(), 4u);
    EXPECT_EQ(critical[2].rfind("Sql error : ", 0), 0u) << critical[2];
    EXPECT_EQ(critical[3], kUpdateFailed);
    EXPECT_EQ(frontEndUsers(), before);
    // The role the block would have made is not left behind either.
    EXPECT_FALSE(roleExists(newRole));
  }
  // When these two operations fail the database stays, whereas a creation that fails at this point
  // leaves none.
  EXPECT_TRUE(PgDatabaseExists(kDb));
}

// The password passed in counts only when the role is made. For a role already there the call adds
// the group membership and leaves the password alone, so these operations are no way to change it.
TEST_F(DirectoryDbTest, AnExistingRoleKeepsItsPasswordAndJoinsTheGroup) {
  const std::string login = uniqueRole("dir_fe_keep");
  // Made before the directory database and outside the group, with a password the later calls do
  // not use.
  ASSERT_TRUE(PgExec("postgres", "CREATE ROLE " + QuotedIdentifier(login) + " LOGIN PASSWORD 'first'"));
  ASSERT_TRUE(create("admin", "abc", login, "second"));
  EXPECT_TRUE(inGroup(login));
  EXPECT_TRUE(canLogIn(login, "first"));
  EXPECT_FALSE(canLogIn(login, "second"));

  // Only case differs: another role, made with the password given.
  std::string upper = login;
  // toupper is undefined for negative values other than EOF, and plain char may be signed; the
  // cast keeps the argument in range.
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  // This name did not come from uniqueRole, so it has to be noted by hand to be dropped.
  role(upper);
  // Quoted role names keep their case in PostgreSQL, so the upper-case name must be looked up
  // exactly. A lookup that ignored case would find the first role and make none.
  ASSERT_TRUE(mKnife.setDirectoryDbCredentials(PgParameters(kDb), "admin", "abc", upper, "third"));
  EXPECT_TRUE(roleExists(login));
  EXPECT_TRUE(roleExists(upper));
  EXPECT_TRUE(inGroup(upper));
  EXPECT_TRUE(canLogIn(upper, "third"));
  // The first role still refuses the new password, so the call went to the upper-case role alone.
  EXPECT_FALSE(canLogIn(login, "third"));

  // Setting the credentials again on an existing member is no error.
  ASSERT_TRUE(mKnife.setDirectoryDbCredentials(PgParameters(kDb), "admin", "abc", upper, "fourth"));
  // "third" still opens after a call that passed "fourth": the role existed by then, so its
  // password was kept.
  EXPECT_TRUE(canLogIn(upper, "third"));
}

// First a change with awkward texts that must succeed, then two calls holding a NUL that must fail
// and leave the result of the first in place.
TEST_F(DirectoryDbTest, SetCredentialsReplacesTheFrontEndUsersAndMakesTheRole) {
  const std::string first = uniqueRole("dir_fe_a");
  ASSERT_TRUE(create("admin", "old password", first, "p"));
  ASSERT_TRUE(PgExec(kDb, "INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('two', NULL), ('three', NULL)"));

  // Names and passwords that would end a badly chosen dollar quote or literal.
  const std::string second = role(zqtest::UniqueName("dir_fe_b") + "$zq$ \"q\" 'x'");
  // Holds a quote, two dollar delimiters and a backslash, each of which means something in one
  // form of SQL literal or another.
  const std::string rolePassword = "it's $zq$ $$ \\ end";
  zqtest::CapturingLog log;
  ASSERT_TRUE(mKnife.setDirectoryDbCredentials(PgParameters(kDb), "new-admin_1", "abc", second, rolePassword));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(frontEndUsers(), std::string("new-admin_1=") + kDigestAbc);
  EXPECT_TRUE(roleExists(second));
  EXPECT_TRUE(inGroup(second));
  EXPECT_TRUE(canLogIn(second, rolePassword));
  // The beginning of the password alone must be refused: the whole text was set, not the part
  // before the first special character.
  EXPECT_FALSE(canLogIn(second, "it's"));

  // A NUL would cut the role name or password short: the call fails, nothing changes.
  const std::string third = uniqueRole("dir_fe_c");
  // The same capture goes on being used, so it is emptied for the count of lines below to start
  // from zero.
  log.clear();
  // The length 9 is needed: 4 letters, the NUL and 4 letters. Built without it the string would
  // end at the NUL and pass a plain "pass".
  EXPECT_FALSE(mKnife.setDirectoryDbCredentials(PgParameters(kDb), "x", "abc", third, std::string("pass\0word", 9)));
  ASSERT_EQ(log.texts(vk::vkLogCritical).size(), 2u);
  // The failure comes while the password verifier is being made, and the first line says so in
  // place of "Sql error".
  EXPECT_EQ(log.texts(vk::vkLogCritical)[0].rfind("Fail to make the login role password verifier", 0), 0u);
  EXPECT_EQ(log.texts(vk::vkLogCritical)[1], kSetFailed);
  // The NUL is added as a string of one character, since a literal "\0" converted from a pointer
  // would be empty.
  EXPECT_FALSE(
      mKnife.setDirectoryDbCredentials(PgParameters(kDb), "x", "abc", third + std::string(1, '\0') + "y", "p"));
  EXPECT_EQ(log.texts(vk::vkLogCritical).back(), kSetFailed);
  // "third" is just what both calls would have made had a text been cut at its NUL, so this one
  // name covers both.
  EXPECT_FALSE(roleExists(third));
  EXPECT_EQ(frontEndUsers(), std::string("new-admin_1=") + kDigestAbc);
}

// The server cuts a name to 63 bytes (at a character's start) while the block looks
// the role up whole: every call after the first would try to make it again. Such a
// name, or one holding a NUL, is refused before any statement.
TEST_F(DirectoryDbTest, LoginRoleNamesTheServerWouldCutAreRefused) {
  // Shared start of all names in this test, which lets one query at the end count any role made
  // from them.
  const std::string base = zqtest::UniqueName("dir_fe_cut");
  // Pads the base with "x" to an exact number of bytes. The base must not be longer than that: the
  // subtraction is unsigned and would wrap to a huge length.
  const auto sized = [&base](size_t bytes) { return base + std::string(bytes - base.size(), 'x'); };
  const std::string whole = role(sized(63));
  // No role of this name is meant to exist. It is what the server would leave of the second
  // refused name: 62 bytes plus a two-byte letter is 64, and cutting before that letter gives 62.
  // Noting it has TearDown drop it if it ever does appear.
  role(sized(62));
  // In turn: 64 one-byte characters, 64 bytes whose last character straddles the limit, and a
  // short name with a NUL inside.
  const std::string refused[] = {sized(64), sized(62) + "\xc3\xa9", base + std::string(1, '\0') + "y"};
  const std::string refusedLine = "Role name refused (over 63 bytes or holding a NUL) : ";
  for (const std::string& name : refused) {
    SCOPED_TRACE(name.c_str());
    zqtest::CapturingLog log;
    EXPECT_FALSE(create("admin", "abc", name, "p"));
    // c_str() ends at the NUL, so for the third name the logged line is expected to show the base
    // alone. Comparing the whole list also proves that no "Sql error" line came between: the name
    // was refused before the server saw it.
    EXPECT_EQ(log.texts(vk::vkLogCritical), (std::vector<std::string>{refusedLine + name.c_str(), kCreateFailed}));
    EXPECT_FALSE(PgDatabaseExists(kDb));
  }
  // 63 bytes is the longest name accepted. This creation also supplies the database that the
  // second loop needs.
  ASSERT_TRUE(create("admin", "abc", whole, "p"));
  // Dropped again so that the count below can be zero: after this, a role starting with the base
  // could come only from a refused name.
  ASSERT_TRUE(PgExec("postgres", "DROP ROLE " + QuotedIdentifier(whole)));
  for (const std::string& name : refused) {
    SCOPED_TRACE(name.c_str());
    zqtest::CapturingLog log;
    // The front end login differs from the stored one, so a call that wrote the table before
    // refusing the role would show on the next check.
    EXPECT_FALSE(mKnife.setDirectoryDbCredentials(PgParameters(kDb), "other", "abc", name, "p"));
    EXPECT_EQ(log.texts(vk::vkLogCritical), (std::vector<std::string>{refusedLine + name.c_str(), kSetFailed}));
    EXPECT_EQ(frontEndUsers(), std::string("admin=") + kDigestAbc);
  }
  // starts_with takes the base literally; in a LIKE pattern each "_" of the name would match any
  // character.
  EXPECT_EQ(PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE starts_with(rolname, " +
                                     ToQuottedAndEscapedString(base) + ")"),
            "0");
  // 63 bytes are a whole name: made once, found by every later call.
  for (int call = 0; call < 2; ++call)
    EXPECT_TRUE(mKnife.setDirectoryDbCredentials(PgParameters(kDb), "admin", "abc", whole, "p")) << call;
  // The loop above made the role anew after the drop, so this membership comes from
  // setDirectoryDbCredentials and not from the creation.
  EXPECT_TRUE(inGroup(whole));
}

// Covers three outcomes in turn: no such login, a new login that is already taken, and a rename
// that works. Each check builds on the rows the step before left.
TEST_F(DirectoryDbTest, UpdateRenamesOneFrontEndUser) {
  const std::string login = uniqueRole("dir_fe");
  ASSERT_TRUE(create("admin", "abc", login, "p"));
  ASSERT_TRUE(PgExec(kDb, "INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('other', NULL)"));

  zqtest::CapturingLog log;
  // An unknown old login is no failure: the call returns true, adds no row and changes none.
  EXPECT_TRUE(mKnife.updateDirectoryDb(PgParameters(kDb), "nobody", "renamed", "x"));
  EXPECT_EQ(frontEndUsers(), std::string("admin=") + kDigestAbc);

  // login is the primary key, so renaming to an existing one is refused by the server. The
  // unchanged digest shows that the new password was not stored on its own either.
  EXPECT_FALSE(mKnife.updateDirectoryDb(PgParameters(kDb), "admin", "other", "x"));
  EXPECT_EQ(log.texts(vk::vkLogCritical).back(), kUpdateFailed);
  EXPECT_EQ(frontEndUsers(), std::string("admin=") + kDigestAbc);

  // An empty password is accepted and stored as the digest of zero bytes, not as NULL; a NULL
  // would make the row vanish from frontEndUsers().
  EXPECT_TRUE(mKnife.updateDirectoryDb(PgParameters(kDb), "admin", "boss", ""));
  EXPECT_EQ(frontEndUsers(), std::string("boss=") + kDigestEmpty);
}

// The stored digest: SHA-1 of the password's bytes as 40 lower-case hex digits.
TEST_F(DirectoryDbTest, FrontEndDigests) {
  const std::string login = uniqueRole("dir_fe");
  // Covers the empty password on the way through creation; the cases below all go through the
  // update.
  ASSERT_TRUE(create("admin", "", login, "p"));
  EXPECT_EQ(frontEndUsers(), std::string("admin=") + kDigestEmpty);

  const struct {
    // A std::string and not a pointer, because one case holds a NUL and needs its length kept.
    std::string password;
    const char* digest;  // computed with another SHA-1 implementation
  } cases[] = {
      {"abc", kDigestAbc},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {"%1 %2 '\xc3\xa9", "b114e9edd2e07fc599212979deb28b304fffcd9d"},
  };
  // Besides "abc", the cases are a text far longer than SHA-1's 64-byte block, one with a NUL that
  // must count as a byte, and one with a quote, a non-ASCII letter and "%1", which Qt's
  // QString::arg would replace if the password ever became part of a template.
  for (const auto& c : cases) {
    // Renames "admin" to itself, which does not clash with the primary key, so the digest is all
    // that changes from one case to the next.
    ASSERT_TRUE(mKnife.updateDirectoryDb(PgParameters(kDb), "admin", "admin", c.password));
    EXPECT_EQ(frontEndUsers(), std::string("admin=") + c.digest);
  }
}

}  // namespace
