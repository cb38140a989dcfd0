/*
 * Runs SQL text against a freshly built PostgreSQL database and compares the answers as text: t or
 * f for a boolean, braces for an array, <NULL> for a null. The fixture makes the database, loads
 * the scripts and lends the tests exec, scalar and rows, while Listener keeps a connection of its
 * own to collect notifications. The tests are mostly scripts: a statement works on rows that
 * earlier ones left behind, so neither cases nor calls can be reordered freely. Ids that the
 * database hands out are read back with scalar and spliced into later statements.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"

// The directory schema's tables, rules, triggers, views and functions, each test on
// a database of its own made from the init and version scripts. The user script is
// left out: it names "MorvantaDirectory" and re-creates the cluster-wide front-end
// group (DirectoryDbTest covers it), and nothing here depends on it.
namespace {

using zqtest::PgParameters;

// The inner quotes belong to the SQL: PostgreSQL folds unquoted names to lower case, so mixed-case
// tables must be quoted. As this is a plain char array, users wrap a neighbouring literal in
// std::string before joining with +.
const char kLog[] = "\"DirectoryLogs\".\"DirectoryChangesLog\"";

// gtest builds a new fixture object for each TEST_F, so mDb gets a new name and no rows pass from
// one test to the next. The helpers are const and reach the database by its name alone.
class DirectorySchemaTest : public ::testing::Test {
 protected:
  // A failed ASSERT ends SetUp at once. gtest then skips the test body but still calls TearDown,
  // so the drop can meet a database that was never created or is only half filled.
  void SetUp() override {
    ZQ_NEED_PG();
    ASSERT_TRUE(mKnife.createPgDb(PgParameters(mDb)));
    ASSERT_TRUE(mKnife.runPgScript(PgParameters(mDb), ":/server/pg_directory_init.sql"));
    // Runs second, on the database the init script has just filled. By the time Constraints runs
    // there has to be a row in "Version", because its UPDATE cases can only be rejected if they
    // touch a row.
    ASSERT_TRUE(mKnife.runPgScript(PgParameters(mDb), ":/server/pg_directory_version_init.sql"));
  }
  void TearDown() override { mKnife.dropPgDb(PgParameters(mDb)); }

  // False means the server refused the SQL. The constraint tests use that as their result, so
  // callers that need the statement to succeed wrap the call in ASSERT_TRUE.
  bool exec(const std::string& sql) const { return zqtest::PgExec(mDb, sql); }
  // One value in its text form. It serves for comparisons and for fetching generated ids, which go
  // back into SQL without quotes.
  std::string scalar(const std::string& sql) const { return zqtest::PgScalar(mDb, sql); }
  // Every row, its cells joined by "|".
  std::vector<std::string> rows(const std::string& sql) const {
    const zqtest::SqlRows result = zqtest::PgQuery(mDb, sql);
    // A failed query turns into a single row holding the message. A comparison then fails with the
    // server's reason in its output, rather than with an empty list that might even be the
    // expected one.
    if (!result.ok) return {"<error: " + result.error + ">"};
    std::vector<std::string> out;
    for (const auto& row : result.rows) {
      std::string line;
      // The separator goes in front of every cell but the first, so empty cells stay visible: the
      // cells bob, an empty text and f give "bob||f".
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
      out.push_back(line);
    }
    return out;
  }

  // Three proxies with the ids 3, 5 and 7, labelled P3, P5 and P7.
  void addProxies() const {
    // The ids are fixed so that tests can write them into their SQL, and the gaps are used too:
    // Constraints takes 9 as a proxy that does not exist, and AssetLinksView adds 9 itself. An
    // ASSERT in here returns from this helper only, not from the test that called it.
    ASSERT_TRUE(
        exec("INSERT INTO \"DirectoryPrivate\".\"Proxies\" (proxyid, url, portpg, login, passwordciphered, "
             "label) VALUES (3, 'h3', 1, 'l', '\\x00', 'P3'), (5, 'h5', 1, 'l', '\\x00', 'P5'), "
             "(7, 'h7', 1, 'l', '\\x00', 'P7')"));
  }

  // Made when the fixture object is built, before SetUp, and const, so creating, querying and
  // dropping use the same name.
  const std::string mDb = zqtest::UniqueName("dir_schema");
  zq::deployment::ServersSwissKnife mKnife;
};

// A session listening on "DbChangeChannel" that makes the changes itself: the server
// hands a session its own notifications at commit, before the statement returns.
class Listener {
 public:
  explicit Listener(const std::string& database) : mConnection(PgParameters(database)) {}
  bool open() {
    // The callback is registered only once the connection is open. It is given this object's
    // address, so a Listener has to stay where it is while it is listening.
    return mConnection.open() && mConnection.registerNotifyCallback("DbChangeChannel", &Listener::record, this);
  }
  // The payloads that arrived for the statement (one transaction).
  std::set<std::string> run(const std::string& sql) {
    // Drops what the previous statement left, so that the result belongs to this call alone.
    mArrived.clear();
    vkPgDb::vkPostgreSynchronousGenericQuery query(mConnection);
    // The statement goes over the listening connection itself, which is why no waiting is needed.
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failure
    // the SQL and the server's message are reported and the run goes on.
    EXPECT_TRUE(query.execSynchronous(sql)) << sql << ": " << query.getLastErrorMsg();
    // Has to stay between the statement and the return, so that notifications already received are
    // in the set when it is copied. A negative result counts as a failure.
    EXPECT_GE(mConnection.checkForNotify(), 0);
    return mArrived;
  }

 private:
  // Static because the connection takes a plain function pointer; the object comes back through
  // the user argument. The channel name is ignored, as only one channel is registered.
  static void record(const char*, const char* payload, void* user) {
    static_cast<Listener*>(user)->mArrived.insert(payload);
  }
  vkPgDb::vkPostgreConnection mConnection;
  // A set, so the order of arrival and repeated payloads do not matter to the comparisons.
  // PostgreSQL itself may also fold identical notifications of one transaction into one.
  std::set<std::string> mArrived;
};

// Pairs a statement with the exact set of payloads it must cause: a missing code fails, and so
// does an extra one.
TEST_F(DirectorySchemaTest, EachChangeAnnouncesItsCode) {
  addProxies();
  // The ids are written out because the membership and project cases further down name user 100
  // and group 100. The rows added later for 'bob' and 'h' get their ids from the tables' defaults.
  ASSERT_TRUE(
      exec("INSERT INTO \"DirectoryPrivate\".\"Users\" (userid, login) VALUES (100, 'ann');"
           "INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupid, groupname, groupfeatures) VALUES (100, 'g', "
           "'{}')"));
  // Opened after the preparation, so the inserts above cannot show up in the first case.
  Listener listener(mDb);
  ASSERT_TRUE(listener.open());

  // The cases run in array order and lean on each other: 'bob', group 'h' and proxy 'n' are
  // inserted first and deleted later, and the link and build cases insert a row, update it, then
  // delete it. An empty set means silence, and for some tables that depends on the column:
  // changing acceptusers on a proxy announces "Prox", while changing isonline or label announces
  // nothing. The codes in a deletion's set besides the table's own come from the tables that the
  // deletion cascades to.
  const struct {
    const char* sql;
    std::set<std::string> expected;
  } cases[] = {
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login) VALUES ('bob')", {"Usr"}},
      {"UPDATE \"DirectoryPrivate\".\"Users\" SET updatepasswordonnextlogin = true", {"Usr"}},
      {"UPDATE \"DirectoryPrivate\".\"Users\" SET email = 'a@b', onlinesince = now(), connectedtodbid = 2", {}},
      // The cascade's deletions on the tables with rules announce themselves too,
      // rows or not.
      {"DELETE FROM \"DirectoryPrivate\".\"Users\" WHERE login = 'bob'", {"Usr", "D_GrpUsr"}},
      // A statement trigger fires also for a statement that touches no row.
      {"DELETE FROM \"DirectoryPrivate\".\"Users\" WHERE false", {"Usr"}},
      {"INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupname, groupfeatures) VALUES ('h', '{}')", {"I_Grp"}},
      {"UPDATE \"DirectoryPrivate\".\"Groups\" SET groupfeatures = '{x}'", {"U_Grp"}},
      {"DELETE FROM \"DirectoryPrivate\".\"Groups\" WHERE groupname = 'h'", {"D_Grp", "D_GrpUsr", "D_GrpPrj"}},
      {"INSERT INTO \"DirectoryPrivate\".\"GroupsUsers\" VALUES (100, 100)", {"I_GrpUsr"}},
      {"UPDATE \"DirectoryPrivate\".\"GroupsUsers\" SET groupid = 100", {"U_GrpUsr"}},
      {"DELETE FROM \"DirectoryPrivate\".\"GroupsUsers\"", {"D_GrpUsr"}},
      {"INSERT INTO \"DirectoryPrivate\".\"Proxies\" (url, portpg, login, passwordciphered) VALUES ('n', 1, 'l', "
       "'\\x00')",
       {"Prox"}},
      {"UPDATE \"DirectoryPrivate\".\"Proxies\" SET acceptusers = false WHERE proxyid = 3", {"Prox"}},
      {"UPDATE \"DirectoryPrivate\".\"Proxies\" SET isonline = true, label = 'x', proxyrole = 2, daemonversion = 'v', "
       "userconnectedcount = 4, logerrorlevel = 1",
       {}},
      {"DELETE FROM \"DirectoryPrivate\".\"Proxies\" WHERE url = 'n'",
       {"Prox", "D_ProxSrc", "D_AssetLinks", "D_ProxBu", "D_ProxCdb"}},
      {"INSERT INTO \"DirectoryPrivate\".\"Events\" (eventdata) VALUES ('e')", {"I_Evt"}},
      {"INSERT INTO \"DirectoryPrivate\".\"ClientMessages\" DEFAULT VALUES", {"I_Msg"}},
      {"INSERT INTO \"DirectoryPrivate\".\"ProxySources\" (proxyid, proxysourceid, projectid) VALUES (3, 5, 'p')",
       {"I_ProxSrc"}},
      {"UPDATE \"DirectoryPrivate\".\"ProxySources\" SET projectid = 'q'", {"U_ProxSrc"}},
      {"DELETE FROM \"DirectoryPrivate\".\"ProxySources\"", {"D_ProxSrc"}},
      {"INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (3, 5)", {"I_AssetLinks"}},
      {"UPDATE \"DirectoryPrivate\".\"AssetLinks\" SET proxyidB = 7", {"U_AssetLinks"}},
      {"DELETE FROM \"DirectoryPrivate\".\"AssetLinks\"", {"D_AssetLinks"}},
      {"INSERT INTO \"DirectoryPrivate\".\"ProxyBuilds\" (proxyid, buildid, projectid, builddbcommentlight, "
       "builddbcommentzip, status, packstatus, errorlog) VALUES (3, 'b', 'p', '', '', 1, 0, '')",
       {"I_ProxBu"}},
      // A rule's notification comes with every statement of its kind, rows or not.
      {"UPDATE \"DirectoryPrivate\".\"ProxyBuilds\" SET status = 5 WHERE false", {"U_ProxBu"}},
      {"DELETE FROM \"DirectoryPrivate\".\"ProxyBuilds\"", {"D_ProxBu"}},
      {"INSERT INTO \"DirectoryPrivate\".\"ProxyCouchDbsInfo\" (proxyid, dbname, projectid, isassetdb, isdbavailable, "
       "isindexavailable) VALUES (3, 'd', 'p', false, false, false)",
       {"I_ProxCdb"}},
      {"UPDATE \"DirectoryPrivate\".\"ProxyCouchDbsInfo\" SET isdbavailable = true", {"U_ProxCdb"}},
      {"DELETE FROM \"DirectoryPrivate\".\"ProxyCouchDbsInfo\"", {"D_ProxCdb"}},
      {"INSERT INTO \"DirectoryPrivate\".\"GroupsProjectId\" VALUES (100, 'p')", {"I_GrpPrj"}},
      {"UPDATE \"DirectoryPrivate\".\"GroupsProjectId\" SET projectid = 'q'", {"U_GrpPrj"}},
      {"DELETE FROM \"DirectoryPrivate\".\"GroupsProjectId\"", {"D_GrpPrj"}},
      {"SELECT \"Directory\".register_application_update('app', 'linux', '1', '1.0', 'u')", {"ClV"}},
      {"UPDATE \"DirectoryPrivate\".\"ClientVersions\" SET url = 'v'", {"ClV"}},
      {"SELECT \"Directory\".unregister_application_update('app', 'linux')", {"ClV"}},
      // Tables without notifications.
      {"INSERT INTO \"DirectoryPrivate\".\"GenerationProjects\" (proxyid, projectid) VALUES (3, 'p');"
       "INSERT INTO \"DirectoryPrivate\".\"DaemonInfo\" (starttick, lasttick, daemonprocessuuid) VALUES (now(), "
       "now(), 'u');"
       "INSERT INTO \"Directory\".\"Settings\" VALUES ('s', 'v')",
       {}},
      // Several changes in one transaction: each code arrives (identical ones once).
      {"BEGIN; INSERT INTO \"DirectoryPrivate\".\"Events\" (eventdata) VALUES ('1'), ('2');"
       "INSERT INTO \"DirectoryPrivate\".\"Events\" (eventdata) VALUES ('3');"
       "UPDATE \"DirectoryPrivate\".\"Users\" SET enabled = true; COMMIT",
       {"I_Evt", "Usr"}},
  };
  // EXPECT lets the remaining cases run after a mismatch. The SQL is added to the message because
  // the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(listener.run(c.sql), c.expected) << c.sql;
}

// Replays a history of changes to users, groups and memberships and checks the exact log lines
// that each step adds.
TEST_F(DirectorySchemaTest, ChangeLogTexts) {
  // The highest entryid read so far, shared with the lambda by reference. Starting at 0 makes the
  // first step also check that loading the scripts left no log entries behind.
  int seen = 0;
  // The change-log rows written since the last call.
  auto logged = [&]() {
    // entryid is selected last so that it can be cut off again, and it sets the order, so the
    // expected texts are listed in the order in which they were written and the last row leaves
    // the highest id in seen.
    std::vector<std::string> out = rows(std::string("SELECT action, informations, entryid FROM ") + kLog +
                                        " WHERE entryid > " + std::to_string(seen) + " ORDER BY entryid");
    for (std::string& line : out) {
      // Searches from the right because the id is the last cell, so a bar inside the message would
      // do no harm. "Users|create user a.b c|1" sets seen to 1 and leaves "Users|create user a.b
      // c".
      const size_t bar = line.rfind('|');
      seen = std::stoi(line.substr(bar + 1));
      line.erase(bar);
    }
    return out;
  };
  const std::string users = "\"DirectoryPrivate\".\"Users\"";
  const std::string groups = "\"DirectoryPrivate\".\"Groups\"";
  const std::string members = "\"DirectoryPrivate\".\"GroupsUsers\"";
  // Forty hex digits are twenty bytes, the length that the passwordhash column accepts. The SQL
  // quotes are part of the string, so it can be joined straight into a statement.
  const std::string hashA = "'\\x" + std::string(40, 'a') + "'";
  const std::string hashB = "'\\x" + std::string(40, 'b') + "'";
  // The steps form one history, so a text depends on the names in force at that moment: the step
  // that renames 'a.b c' logs the old name first and the new one after "renamed to", and later
  // steps speak of 'ann'. Membership values are group id first, user id second, so (2, 1) puts ann
  // into ops. Memberships are logged per row: the step that creates ops and inserts two
  // memberships expects three entries. As with users, deleting a group logs the group but not the
  // memberships that go with it.
  const struct {
    std::string sql;
    std::vector<std::string> expected;
  } steps[] = {
      {"INSERT INTO " + users + " (userid, login, passwordhash) VALUES (1, 'a.b c', " + hashA + ")",
       {"Users|create user a.b c"}},
      {"UPDATE " + users + " SET email = 'x', updatepasswordonnextlogin = true", {}},
      {"UPDATE " + users + " SET enabled = true", {"Users|a.b c, enabled"}},
      {"UPDATE " + users + " SET passwordhash = " + hashB + ", login = 'ann', enabled = false",
       {"Users|a.b c, disabled, renamed to ann, passwordchanged"}},
      // Values written again unchanged, and changes to or from null, say nothing.
      {"UPDATE " + users + " SET login = 'ann', enabled = false, passwordhash = " + hashB, {}},
      {"UPDATE " + users + " SET passwordhash = NULL", {}},
      {"UPDATE " + users + " SET passwordhash = " + hashA, {}},
      {"INSERT INTO " + groups + " (groupid, groupname, groupfeatures) VALUES (1, 'devs', '{a,b}')",
       {"Groups|create group devs"}},
      {"UPDATE " + groups + " SET groupname = 'team', groupfeatures = '{c}'",
       {"Groups|devs, renamed to team, features changed from {a,b} to {c}"}},
      {"UPDATE " + groups + " SET groupfeatures = '{\"x y\",z}'",
       {"Groups|team, features changed from {c} to {\"x y\",z}"}},
      {"UPDATE " + groups + " SET groupname = 'team', groupfeatures = groupfeatures", {}},
      {"INSERT INTO " + members + " VALUES (1, 1)", {"GroupsUsers|add user 'ann' to group 'team'"}},
      {"DELETE FROM " + members, {"GroupsUsers|remove user 'ann' from group 'team'"}},
      {"INSERT INTO " + groups +
           " (groupid, groupname, groupfeatures) VALUES (2, 'ops', '{}');"
           "INSERT INTO " +
           members + " VALUES (1, 1), (2, 1)",
       {"Groups|create group ops", "GroupsUsers|add user 'ann' to group 'team'",
        "GroupsUsers|add user 'ann' to group 'ops'"}},
      // The memberships go after their user: nothing is written for them.
      {"DELETE FROM " + users, {"Users|delete user ann"}},
      {"INSERT INTO " + users + " (userid, login) VALUES (2, 'bob'); INSERT INTO " + members + " VALUES (2, 2)",
       {"Users|create user bob", "GroupsUsers|add user 'bob' to group 'ops'"}},
      {"DELETE FROM " + groups + " WHERE groupid = 2", {"Groups|delete group ops"}},
  };
  for (const auto& step : steps) {
    // ASSERT here, because the later steps build on this one's rows and would only produce
    // misleading failures.
    ASSERT_TRUE(exec(step.sql)) << step.sql;
    // Called after every step, even where nothing is expected: it moves seen forward, and
    // otherwise an unexpected entry would be blamed on a later step.
    EXPECT_EQ(logged(), step.expected) << step.sql;
  }
  // Both limits come from the server's own now(), so the clock of the machine running the test
  // plays no part. The window is wide because only a plausible time is being checked, not an exact
  // one.
  EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + kLog +
                   " WHERE ts > now() + interval '1 minute' OR ts < "
                   "now() - interval '1 hour'"),
            "0");
}

// Pairs a statement with whether the server must accept it. Accepted rows stay, and some later
// cases need them, such as the second insert of group 'a.b c', which fails because the first one
// succeeded.
TEST_F(DirectorySchemaTest, Constraints) {
  addProxies();
  // Stored up front so that the case (7, 3) below is refused as the same pair turned round, while
  // (5, 3) is still free.
  ASSERT_TRUE(exec("INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (3, 7)"));
  // Forty hex digits make twenty bytes. The neighbouring cases use 38 and 42 digits, so 19 and 21
  // bytes are refused on either side of the one good length.
  const std::string hash20 = "'\\x" + std::string(40, '0') + "'";
  // Refused cases stand beside accepted ones that differ in one respect. A user login may hold
  // letters, digits, dot, underscore, hyphen and space, but an @, a quote, an empty text or a
  // two-byte UTF-8 letter is refused; a front-end user name may not hold a dot or a space either.
  // The front-end password is text, so its length counts characters: 40 or null passes, 39 and 41
  // do not. A proxy may repeat the url 'h3' with port 2, but not with port 1.
  const struct {
    std::string sql;
    bool accepted;
  } cases[] = {
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login) VALUES ('Ab9.x_y-z w')", true},
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login) VALUES ('a@b')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login) VALUES ('a''b')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login) VALUES ('')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login) VALUES ('\xc3\xa9')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login, passwordhash) VALUES ('h20', " + hash20 + ")", true},
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login, passwordhash) VALUES ('h19', '\\x" + std::string(38, '0') +
           "')",
       false},
      {"INSERT INTO \"DirectoryPrivate\".\"Users\" (login, passwordhash) VALUES ('h21', '\\x" + std::string(42, '0') +
           "')",
       false},
      {"INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('a-b_C9', '" + std::string(40, 'f') + "')", true},
      {"INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('nopass', NULL)", true},
      {"INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('a.b', NULL)", false},
      {"INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('a b', NULL)", false},
      {"INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('p39', '" + std::string(39, 'f') + "')", false},
      {"INSERT INTO \"Directory\".\"FrontEndUsers\" VALUES ('p41', '" + std::string(41, 'f') + "')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupname, groupfeatures) VALUES ('a.b c', '{}')", true},
      {"INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupname, groupfeatures) VALUES ('a.b c', '{}')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupname, groupfeatures) VALUES ('', '{}')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupname, groupfeatures) VALUES ('a/b', '{}')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (7, 3)", false},
      {"INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (5, 5)", false},
      {"INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (5, 3)", true},
      {"INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (5, 9)", false},
      {"INSERT INTO \"DirectoryPrivate\".\"ProxySources\" (proxyid, proxysourceid, projectid) VALUES (3, 3, 'p')",
       false},
      {"INSERT INTO \"DirectoryPrivate\".\"ProxySources\" (proxyid, proxysourceid, projectid) VALUES (3, 5, '')",
       false},
      {"INSERT INTO \"DirectoryPrivate\".\"Proxies\" (url, portpg, login, passwordciphered) VALUES ('h3', 1, 'l', "
       "'\\x00')",
       false},
      {"INSERT INTO \"DirectoryPrivate\".\"Proxies\" (url, portpg, login, passwordciphered) VALUES ('h3', 2, 'l', "
       "'\\x00')",
       true},
      {"INSERT INTO \"DirectoryPrivate\".\"Proxies\" (url, portpg, login, passwordciphered) VALUES ('', 3, 'l', "
       "'\\x00')",
       false},
      {"INSERT INTO \"DirectoryPrivate\".\"Proxies\" (url, portpg, login, passwordciphered) VALUES ('u', 3, '', "
       "'\\x00')",
       false},
      {"INSERT INTO \"DirectoryPrivate\".\"Events\" (eventdata) VALUES ('')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"DaemonInfo\" (keyid, starttick, lasttick, daemonprocessuuid) VALUES (2, "
       "now(), now(), 'u')",
       false},
      {"INSERT INTO \"Directory\".\"Version\" (rowid, major, minor) VALUES (2, 5, 0)", false},
      {"UPDATE \"Directory\".\"Version\" SET major = 0", false},
      {"UPDATE \"Directory\".\"Version\" SET minor = -1", false},
      {"INSERT INTO \"Directory\".\"UsersResetPwd\" (userid, expirationdate, resetid) VALUES (999, 1, 'r')", false},
      {"INSERT INTO \"DirectoryPrivate\".\"GroupsProjectId\" VALUES (999, 'p')", false},
  };
  // exec does not say which rule refused a statement, so the accepted neighbour is what shows that
  // the wording is sound: 'h20' passes and 'h19' fails with nothing changed but the name and the
  // hash length.
  for (const auto& c : cases) EXPECT_EQ(exec(c.sql), c.accepted) << c.sql;

  // A fresh version-4 UUID per group, without hyphens.
  EXPECT_EQ(scalar("SELECT bool_and(groupuuid ~ '^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$') FROM "
                   "\"DirectoryPrivate\".\"Groups\""),
            "t");
  // The function returns the two ids in ascending order, so (7, 3) and (3, 7) both give {3,7}.
  // That common value is what lets a uniqueness rule treat both directions as one link.
  EXPECT_EQ(scalar("SELECT \"DirectoryPrivate\".get_asset_idx(7, 3) = \"DirectoryPrivate\".get_asset_idx(3, 7) AND "
                   "\"DirectoryPrivate\".get_asset_idx(7, 3) = ARRAY[3, 7]::bigint[]"),
            "t");
}

// Deletes one proxy, one user and one group, then checks what is left in the eight tables that
// refer to them.
TEST_F(DirectorySchemaTest, DeletionsCascade) {
  addProxies();
  // Each dependent table gets rows that must go and rows that must stay, so a missing cascade and
  // one that reaches too far would both show. Proxy 3 appears on either side of the source and
  // asset links, because a reference from either column has to take the row away.
  ASSERT_TRUE(exec(
      "INSERT INTO \"DirectoryPrivate\".\"ProxySources\" (proxyid, proxysourceid, projectid) VALUES (3, 5, 'p'), "
      "(5, 3, 'p'), (5, 7, 'p'), (7, 5, 'p');"
      "INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (3, 5), (7, 3), (5, 7);"
      "INSERT INTO \"DirectoryPrivate\".\"ProxyBuilds\" (proxyid, buildid, projectid, builddbcommentlight, "
      "builddbcommentzip, status, packstatus, errorlog) VALUES (3, 'b', 'p', '', '', 5, 0, ''), (5, 'b', 'p', '', "
      "'', 5, 0, '');"
      "INSERT INTO \"DirectoryPrivate\".\"ProxyCouchDbsInfo\" (proxyid, dbname, projectid, isassetdb, isdbavailable, "
      "isindexavailable) VALUES (3, 'd', 'p', false, false, false), (5, 'd', 'p', false, false, false);"
      "INSERT INTO \"DirectoryPrivate\".\"GenerationProjects\" (proxyid, projectid) VALUES (3, 'p'), (7, 'p');"
      "INSERT INTO \"DirectoryPrivate\".\"Users\" (userid, login) VALUES (1, 'u1'), (2, 'u2');"
      "INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupid, groupname, groupfeatures) VALUES (1, 'g1', '{}'), (2, "
      "'g2', '{}');"
      "INSERT INTO \"DirectoryPrivate\".\"GroupsUsers\" VALUES (1, 1), (2, 1), (1, 2), (2, 2);"
      "INSERT INTO \"DirectoryPrivate\".\"GroupsProjectId\" VALUES (1, 'p'), (2, 'p');"
      "INSERT INTO \"Directory\".\"UsersResetPwd\" (userid, expirationdate, resetid) VALUES (1, 1, 'r'), (2, 1, 's')"));
  ASSERT_TRUE(
      exec("DELETE FROM \"DirectoryPrivate\".\"Proxies\" WHERE proxyid = 3;"
           "DELETE FROM \"DirectoryPrivate\".\"Users\" WHERE userid = 1;"
           "DELETE FROM \"DirectoryPrivate\".\"Groups\" WHERE groupid = 1"));
  // Builds one line from eight lists separated by spaces. string_agg over no rows gives null, and
  // joining null makes the whole line null, so a table emptied by mistake cannot pass unnoticed.
  const std::string remaining = scalar(
      "SELECT (SELECT string_agg(proxyid || '>' || proxysourceid, ',' ORDER BY sourceid) FROM "
      "\"DirectoryPrivate\".\"ProxySources\") || ' ' || (SELECT string_agg(proxyidA || '-' || proxyidB, ',') FROM "
      "\"DirectoryPrivate\".\"AssetLinks\") || ' ' || (SELECT string_agg(proxyid::text, ',') FROM "
      "\"DirectoryPrivate\".\"ProxyBuilds\") || ' ' || (SELECT string_agg(proxyid::text, ',') FROM "
      "\"DirectoryPrivate\".\"ProxyCouchDbsInfo\") || ' ' || (SELECT string_agg(proxyid::text, ',') FROM "
      "\"DirectoryPrivate\".\"GenerationProjects\") || ' ' || (SELECT string_agg(groupid || ':' || userid, ',') FROM "
      "\"DirectoryPrivate\".\"GroupsUsers\") || ' ' || (SELECT string_agg(groupid || ':' || projectid, ',') FROM "
      "\"DirectoryPrivate\".\"GroupsProjectId\") || ' ' || (SELECT string_agg(userid::text, ',') FROM "
      "\"Directory\".\"UsersResetPwd\")");
  // The sources 3>5 and 5>3 go with proxy 3 and leave 5>7 and 7>5; of the links 3-5, 7-3 and 5-7
  // only the last stays. Builds and database infos keep proxy 5, generation projects keep 7. Of
  // the four memberships, group 1 and user 1 take three, leaving 2:2. The project of group 2 and
  // the reset entry of user 2 complete the line.
  EXPECT_EQ(remaining, "5>7,7>5 5-7 5 5 7 2:2 2:p 2");
}

// Follows one user through creation, changes, forced replacement and removal. The functions are
// called through SELECT, and the tables are read directly to see what they really did.
TEST_F(DirectorySchemaTest, UserFunctions) {
  // The cast lets the text serve both as a function argument and as one side of a comparison with
  // the bytea column.
  const std::string hash = "'\\x" + std::string(40, 'a') + "'::bytea";
  const std::string hash2 = "'\\x" + std::string(40, 'b') + "'::bytea";
  const std::string id = scalar("SELECT \"Directory\".users_create('ann', 'ann@x', " + hash + ")");
  // A new user starts disabled and with updatepasswordonnextlogin set, although users_create is
  // told neither.
  EXPECT_EQ(rows("SELECT login, email, enabled, updatepasswordonnextlogin, passwordhash = " + hash +
                 " FROM \"DirectoryPrivate\".\"Users\" WHERE userid = " + id),
            std::vector<std::string>{"ann|ann@x|f|t|t"});
  // Names are compared with regard to case. A boolean joined to text is spelled true or false,
  // unlike the t or f of a boolean column returned by itself.
  EXPECT_EQ(scalar("SELECT \"Directory\".users_isUserExist('ann') || ',' || \"Directory\".users_isUserExist('Ann')"),
            "true,false");

  // The AND gives t only if the three functions ran and each returned true. Their effect on the
  // row is read together with the password change below.
  EXPECT_EQ(scalar("SELECT \"Directory\".users_rename(" + id + ", 'bob') AND \"Directory\".users_changeMail(" + id +
                   ", 'b@x') AND \"Directory\".users_setenable(" + id + ", true)"),
            "t");
  // Clears the flag first, so that the t expected after users_changepwd can only come from that
  // call setting it again.
  ASSERT_TRUE(exec("UPDATE \"DirectoryPrivate\".\"Users\" SET updatepasswordonnextlogin = false"));
  EXPECT_EQ(scalar("SELECT \"Directory\".users_changepwd(" + id + ", " + hash2 + ")"), "t");
  EXPECT_EQ(rows("SELECT login, email, enabled, updatepasswordonnextlogin, passwordhash = " + hash2 +
                 " FROM \"DirectoryPrivate\".\"Users\""),
            std::vector<std::string>{"bob|b@x|t|t|t"});

  // users_updatepwd tells whether the user exists; users_changepwd always says TRUE.
  EXPECT_EQ(scalar("SELECT \"Directory\".users_updatepwd(" + id + ", " + hash + ", false)"), "t");
  EXPECT_EQ(scalar("SELECT \"Directory\".users_updatepwd(999, " + hash + ", false)"), "f");
  EXPECT_EQ(scalar("SELECT \"Directory\".users_changepwd(999, " + hash + ")"), "t");
  // The f is the third argument of users_updatepwd. It also shows that the call for the missing
  // user 999 left this row alone, since users_changepwd would have set the flag.
  EXPECT_EQ(rows("SELECT updatepasswordonnextlogin, passwordhash = " + hash + " FROM \"DirectoryPrivate\".\"Users\""),
            std::vector<std::string>{"f|t"});

  // users_setData: -1 without force; with force a new user (new id) in the teams found.
  ASSERT_TRUE(
      exec("INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupid, groupname, groupfeatures) VALUES (1, 'g1', "
           "'{}'), (2, 'g2', '{}'), (3, 'g3', '{}');"
           "INSERT INTO \"DirectoryPrivate\".\"GroupsUsers\" VALUES (3, " +
           id + ")"));
  // The login exists and the last argument, force, is false, so nothing is replaced. The user is
  // still a member of g3 at this point, which the forced call then has to undo.
  EXPECT_EQ(scalar("SELECT \"Directory\".users_setData('bob', NULL, true, true, '{g1}', false)"), "-1");
  // The result is the number of groups joined: of g1, nope, g2 and g1, the unknown name is skipped
  // and the repeated one counts once, giving 2.
  EXPECT_EQ(scalar("SELECT \"Directory\".users_setData('bob', " + hash2 + ", false, true, '{g1,nope,g2,g1}', true)"),
            "2");
  // The id held so far belongs to the replaced user, so the rest of the test has to use this one.
  const std::string newId = scalar("SELECT userid FROM \"DirectoryPrivate\".\"Users\" WHERE login = 'bob'");
  EXPECT_NE(newId, id);
  // The old address b@x is not carried over: the e-mail is now empty. Enabled and the password
  // flag come from the third and fourth arguments, false and true.
  EXPECT_EQ(rows("SELECT login, email, enabled, updatepasswordonnextlogin, passwordhash = " + hash2 +
                 " FROM \"DirectoryPrivate\".\"Users\""),
            std::vector<std::string>{"bob||f|t|t"});
  // Only g1 and g2 are left and both belong to the new id, so the old membership in g3 went with
  // the old user.
  EXPECT_EQ(scalar("SELECT string_agg(groupid || ':' || (userid = " + newId +
                   ")::text, ',' ORDER BY groupid) FROM \"DirectoryPrivate\".\"GroupsUsers\""),
            "1:true,2:true");
  // A login that does not exist is created without force, and an empty group list gives 0. This
  // user is enabled while bob is not, hence one enabled user out of two in the statistics.
  EXPECT_EQ(scalar("SELECT \"Directory\".users_setData('new user', NULL, true, false, '{}', false)"), "0");

  // Statistics: enabled users, all users, users connected to the proxies (null without one).
  EXPECT_EQ(rows("SELECT * FROM \"Directory\".users_getuserstats()"), std::vector<std::string>{"1|2|<NULL>"});
  addProxies();
  // Using the ids as counts gives distinct numbers, 3 + 5 + 7 = 15, so a proxy left out of the sum
  // would be noticed.
  ASSERT_TRUE(exec("UPDATE \"DirectoryPrivate\".\"Proxies\" SET userconnectedcount = proxyid"));
  EXPECT_EQ(rows("SELECT * FROM \"Directory\".users_getuserstats()"), std::vector<std::string>{"1|2|15"});

  // Gives the user a row in "UsersResetPwd" beside the two memberships, so that the removal has
  // something to clear in both tables.
  ASSERT_TRUE(exec("INSERT INTO \"Directory\".\"UsersResetPwd\" (userid, expirationdate, resetid) VALUES (" + newId +
                   ", 1, 'r')"));
  // Removing the unknown user 999 also returns true, so the result does not tell whether a user
  // was there.
  EXPECT_EQ(scalar("SELECT \"Directory\".users_remove(" + newId + ") AND \"Directory\".users_remove(999)"), "t");
  // Counts cannot be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM \"DirectoryPrivate\".\"GroupsUsers\") + (SELECT count(*) FROM "
                   "\"Directory\".\"UsersResetPwd\")"),
            "0");
}

// Checks that the set functions replace a whole list while the add and remove functions change one
// entry, first for a user's groups and then for a group's projects.
TEST_F(DirectorySchemaTest, GroupAndProjectFunctions) {
  const std::string g1 = scalar("SELECT \"Directory\".groups_create('g1')");
  const std::string g2 = scalar("SELECT \"Directory\".groups_create('g2')");
  EXPECT_EQ(scalar("SELECT groupfeatures FROM \"DirectoryPrivate\".\"Groups\" WHERE groupid = " + g1), "{}");
  EXPECT_EQ(scalar("SELECT \"Directory\".groups_setfeatures(" + g1 + ", '{view,edit}')"), "t");
  EXPECT_EQ(scalar("SELECT groupfeatures FROM \"DirectoryPrivate\".\"Groups\" WHERE groupid = " + g1), "{view,edit}");

  ASSERT_TRUE(exec("INSERT INTO \"DirectoryPrivate\".\"Users\" (userid, login) VALUES (1, 'u')"));
  // Run again after each change. Without coalesce an empty list would come back as null and be
  // printed as <NULL> instead of an empty text.
  const std::string memberships =
      "SELECT coalesce(string_agg(groupid::text, ',' ORDER BY groupid), '') FROM "
      "\"DirectoryPrivate\".\"GroupsUsers\" WHERE userid = 1";
  // The ids are passed in descending order on purpose; the query sorts them, and g1 was created
  // first, so it is expected first.
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsusers_setgroups(1, ARRAY[" + g2 + ", " + g1 + "])"), "t");
  EXPECT_EQ(scalar(memberships), g1 + "," + g2);
  // A group twice fails on the key, and the memberships stay as they were.
  EXPECT_FALSE(exec("SELECT \"Directory\".groupsusers_setgroups(1, ARRAY[" + g1 + ", " + g1 + "])"));
  EXPECT_EQ(scalar(memberships), g1 + "," + g2);
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsusers_removefromgroup(1, " + g2 + ")"), "t");
  EXPECT_EQ(scalar(memberships), g1);
  // A membership that already exists and a group that does not exist both raise an error rather
  // than returning false, which is why these calls go through exec.
  EXPECT_FALSE(exec("SELECT \"Directory\".groupsusers_addtogroup(1, " + g1 + ")"));
  EXPECT_FALSE(exec("SELECT \"Directory\".groupsusers_addtogroup(1, 999)"));
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsusers_addtogroup(1, " + g2 + ")"), "t");
  // An empty array is a valid list and removes the user from all groups.
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsusers_setgroups(1, '{}')"), "t");
  EXPECT_EQ(scalar(memberships), "");

  const std::string projects =
      "SELECT coalesce(string_agg(projectid, ',' ORDER BY projectid), '') FROM "
      "\"DirectoryPrivate\".\"GroupsProjectId\" WHERE groupid = " +
      g1;
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsprojects_setprojects(" + g1 + ", '{p2,p1}')"), "t");
  EXPECT_EQ(scalar(projects), "p1,p2");
  // Replaces p1 and p2 instead of adding to them.
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsprojects_setprojects(" + g1 + ", '{p3}')"), "t");
  EXPECT_EQ(scalar(projects), "p3");
  // The argument order differs within this family: the add and remove functions take the project
  // first and the group second, whereas groupsprojects_setprojects takes the group first.
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsprojects_addtogroup('p4', " + g1 + ")"), "t");
  EXPECT_EQ(scalar("SELECT \"Directory\".groupsprojects_removefromgroup('p3', " + g1 + ")"), "t");
  EXPECT_EQ(scalar(projects), "p4");
  // The repeated project breaks the key and the whole call is undone, including its removal of the
  // old list, so p4 is still there afterwards.
  EXPECT_FALSE(exec("SELECT \"Directory\".groupsprojects_setprojects(" + g1 + ", '{p5,p5}')"));
  EXPECT_EQ(scalar(projects), "p4");

  // Gives the group a member beside its project p4, so that groups_remove has rows to take along
  // in both dependent tables.
  ASSERT_TRUE(exec("SELECT \"Directory\".groupsusers_addtogroup(1, " + g1 + ")"));
  EXPECT_EQ(scalar("SELECT \"Directory\".groups_remove(" + g1 + ")"), "t");
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM \"DirectoryPrivate\".\"GroupsUsers\") + (SELECT count(*) FROM "
                   "\"DirectoryPrivate\".\"GroupsProjectId\") + (SELECT count(*) FROM \"DirectoryPrivate\".\"Groups\" "
                   "WHERE groupid = " +
                   g1 + ")"),
            "0");
}

TEST_F(DirectorySchemaTest, ProxyLinkAndClientFunctions) {
  addProxies();
  // Only proxy 5 may change; 3 and 7 keep the column's default, true.
  EXPECT_EQ(scalar("SELECT \"Directory\".proxies_setAcceptUsers(5, false)"), "t");
  EXPECT_EQ(scalar("SELECT string_agg(proxyid || ':' || acceptusers, ',' ORDER BY proxyid) FROM "
                   "\"DirectoryPrivate\".\"Proxies\""),
            "3:true,5:false,7:true");

  // The same two proxies may be linked once for each project, so 'p' and 'q' do not clash.
  EXPECT_EQ(scalar("SELECT \"Directory\".proxysources_addsource(3, 'p', 5) AND \"Directory\".proxysources_addsource(3, "
                   "'q', 5)"),
            "t");
  // Proxy 4 does not exist and is named as its own source as well. The next line tries the same
  // with the existing proxy 3, which leaves the self-reference as the reason for the refusal.
  EXPECT_FALSE(exec("SELECT \"Directory\".proxysources_addsource(4, 'p', 4)"));
  EXPECT_FALSE(exec("SELECT \"Directory\".proxysources_addsource(3, 'p', 3)"));
  // proxysources_addsource takes proxy, project, source, but the remove function takes proxy,
  // source, project. The second call names the opposite direction, matches no row and still
  // returns true, so the link 3<5 for 'q' must survive.
  EXPECT_EQ(scalar("SELECT \"Directory\".proxysources_removesource(3, 5, 'p') AND "
                   "\"Directory\".proxysources_removesource(5, 3, 'q')"),
            "t");
  EXPECT_EQ(scalar("SELECT string_agg(proxyid || '<' || proxysourceid || ':' || projectid, ',') FROM "
                   "\"DirectoryPrivate\".\"ProxySources\""),
            "3<5:q");

  EXPECT_EQ(scalar("SELECT \"Directory\".assetlinks_createLink(3, 7)"), "t");
  // The reverse of a stored link is refused as a duplicate, although removing a link does look at
  // the direction.
  EXPECT_FALSE(exec("SELECT \"Directory\".assetlinks_createLink(7, 3)"));
  // Only the direction stored is removed.
  EXPECT_EQ(scalar("SELECT \"Directory\".assetlinks_removeLink(7, 3)"), "t");
  // The call above returned true without removing anything, so the count is needed to see what
  // happened.
  EXPECT_EQ(scalar("SELECT count(*) FROM \"DirectoryPrivate\".\"AssetLinks\""), "1");
  EXPECT_EQ(scalar("SELECT \"Directory\".assetlinks_removeLink(3, 7)"), "t");
  EXPECT_EQ(scalar("SELECT count(*) FROM \"DirectoryPrivate\".\"AssetLinks\""), "0");

  const std::string versions =
      "SELECT string_agg(applicationname || '/' || systemname || '=' || softwareversion || "
      "'/' || fullsoftwareversion || '@' || url, ',' ORDER BY applicationname, systemname) "
      "FROM \"DirectoryPrivate\".\"ClientVersions\"";
  // The application and system names together identify an entry. The third call therefore
  // overwrites the first one's version and url, and the entry for 'win' is untouched.
  ASSERT_TRUE(
      exec("SELECT \"Directory\".register_application_update('app', 'linux', '1', '1.0', 'u1');"
           "SELECT \"Directory\".register_application_update('app', 'win', '1', '1.0', 'u2');"
           "SELECT \"Directory\".register_application_update('app', 'linux', '2', '2.0', 'u3')"));
  EXPECT_EQ(scalar(versions), "app/linux=2/2.0@u3,app/win=1/1.0@u2");
  ASSERT_TRUE(exec("SELECT \"Directory\".unregister_application_update('app', 'win')"));
  EXPECT_EQ(scalar(versions), "app/linux=2/2.0@u3");

  // 'verbose' is already in "Settings" with the value 1 once the scripts have run, so the 9 is
  // ignored; 'new' is missing and gets added.
  ASSERT_TRUE(
      exec("SELECT \"DirectoryPrivate\".insert_setting_if_not_exist('verbose', '9');"
           "SELECT \"DirectoryPrivate\".insert_setting_if_not_exist('new', 'n')"));
  EXPECT_EQ(scalar("SELECT string_agg(propname || '=' || propvalue, ',' ORDER BY propname) FROM "
                   "\"Directory\".\"Settings\" WHERE propname IN ('verbose', 'new')"),
            "new=n,verbose=1");
}

TEST_F(DirectorySchemaTest, ClientMessages) {
  // The two numbers are seconds from now: the message becomes valid after 60 and expires after
  // 3600.
  const std::string id = scalar("SELECT \"Directory\".msgs_create('{\"t\": 1}', 60, 3600)");
  // The creation and this query see slightly different values of now(), so each time may be off by
  // less than a second.
  EXPECT_EQ(scalar("SELECT (json->>'t') || ',' || (abs(extract(epoch FROM validfromts - now()) - 60) < 1) || ',' || "
                   "(abs(extract(epoch FROM validuntilts - now()) - 3600) < 1) FROM "
                   "\"DirectoryPrivate\".\"ClientMessages\" WHERE msgid = " +
                   id),
            "1,true,true");
  EXPECT_FALSE(exec("SELECT \"Directory\".msgs_create('not json', 0, 10)"));
  // Empties the table again, because the checks below read it without a filter and expect only
  // their own messages.
  EXPECT_EQ(scalar("SELECT \"Directory\".msgs_remove(" + id + ")"), "t");

  // Valid now; its time has come; not yet; expired; both due and expired.
  ASSERT_TRUE(
      exec("INSERT INTO \"DirectoryPrivate\".\"ClientMessages\" (msgid, json, validfromts, validuntilts) "
           "VALUES (101, '\"now\"', NULL, now() + interval '1 hour'),"
           "(102, '\"due\"', now() - interval '1 second', now() + interval '1 hour'),"
           "(103, '\"later\"', now() + interval '1 hour', now() + interval '2 hours'),"
           "(104, '\"expired\"', NULL, now() - interval '1 second'),"
           "(105, '\"late\"', now() - interval '2 seconds', now() - interval '1 second')"));
  // The explicit ids 101 to 105 do not move the sequence. msgs_create has already drawn from it,
  // which matters because on an unused sequence last_value is itself the next number and the + 1
  // below would be wrong.
  const std::string before = scalar("SELECT last_value FROM \"DirectoryPrivate\".\"ClientMessages_msgid_seq\"");
  // This call changes the table as well as returning rows, so it has to come before the check of
  // what is stored.
  const std::vector<std::string> valid = rows(
      "SELECT json::text, validfromts IS NULL FROM \"DirectoryPrivate\".msgs_updateandreturntable() ORDER BY "
      "json::text");
  EXPECT_EQ(valid, (std::vector<std::string>{"\"due\"|t", "\"now\"|t"}));
  // The message that came due lost its start time and took the next sequence number, which puts it
  // ahead of 101 in the order. 101 and 103 are unchanged, and the two expired ones, 104 and 105,
  // are gone.
  EXPECT_EQ(rows("SELECT msgid, json::text, validfromts IS NULL FROM \"DirectoryPrivate\".\"ClientMessages\" ORDER BY "
                 "msgid"),
            (std::vector<std::string>{std::to_string(std::stoi(before) + 1) + "|\"due\"|t", "101|\"now\"|t",
                                      "103|\"later\"|f"}));
  // A second run renumbers nothing more.
  EXPECT_EQ(rows("SELECT msgid FROM \"DirectoryPrivate\".msgs_updateandreturntable() ORDER BY msgid"),
            rows("SELECT msgid FROM \"DirectoryPrivate\".\"ClientMessages\" WHERE validfromts IS NULL ORDER BY msgid"));
}

TEST_F(DirectorySchemaTest, UsersAndGroupsViews) {
  // Group 9 is inserted before group 4, yet the view must list {4,9}. The user without a group
  // must get an empty list, not a null.
  ASSERT_TRUE(
      exec("INSERT INTO \"DirectoryPrivate\".\"Users\" (userid, login, email, enabled, onlinesince) VALUES "
           "(1, 'ann', 'a@x', true, '2024-03-05 14:07:59+00'), (2, 'bob', '', false, NULL);"
           "INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupid, groupname, groupfeatures) VALUES (9, 'g9', "
           "'{f}'), (4, 'g4', '{}');"
           "INSERT INTO \"DirectoryPrivate\".\"GroupsUsers\" VALUES (9, 1), (4, 1)"));
  // The date follows DateStyle, both parts TimeZone: the session sets them.
  EXPECT_EQ(rows("SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; SELECT * FROM \"Directory\".\"UsersWithGrps\" "
                 "ORDER BY userid"),
            (std::vector<std::string>{"1|ann|a@x|t|f|2024-03-05 14:07|{4,9}", "2|bob||f|f|<NULL>|{}"}));
  // 14:07:59 UTC is 23:07 in Tokyo, nine hours ahead, on the same day; the seconds are cut off,
  // not rounded. The SET commands travel in the same string as the query, so they apply to it
  // whatever was set before.
  EXPECT_EQ(scalar("SET TimeZone = 'Asia/Tokyo'; SET DateStyle = 'German'; SELECT onlinesince FROM "
                   "\"Directory\".\"UsersWithGrps\" WHERE userid = 1"),
            "05.03.2024 23:07");
  // The UUIDs are random, so only their length of 32 digits can be compared.
  EXPECT_EQ(rows("SELECT groupid, groupname, groupfeatures, length(groupuuid) FROM \"Directory\".\"Groups\" ORDER BY "
                 "groupid"),
            (std::vector<std::string>{"4|g4|{}|32", "9|g9|{f}|32"}));
}

// Three views are read over one set of builds, generation projects, groups and sources; then
// damaged comment texts are added and the project list is read again.
TEST_F(DirectorySchemaTest, ProjectsProxiesAndDatabasesViews) {
  addProxies();
  // Status decides what counts as a database: builds 1, 2 and 4 have status 5 and are listed, 3
  // and 5 have not. Comments do not depend on it, since 'pC' gets "Build C" from build 5 with
  // status 2. The project 'pZ' is named only by a group and a source, so it must not appear among
  // the projects.
  ASSERT_TRUE(exec(
      "INSERT INTO \"DirectoryPrivate\".\"ProxyBuilds\" (dbid, proxyid, buildid, projectid, builddbcommentlight, "
      "builddbcommentzip, status, packstatus, errorlog) VALUES "
      "(1, 3, 'b1', 'pA', '{\"projectcomment\": \"Build A\"}', '\\x0400000078da', 5, 0, ''),"
      "(2, 5, 'b2', 'pA', '', '\\x01000000ff', 5, 0, ''),"
      "(3, 3, 'b3', 'pB', '', '\\x00', 3, 0, ''),"
      "(4, 5, 'b4', 'pB', '{\"other\": 1}', '\\x00', 5, 0, ''),"
      "(5, 7, 'b5', 'pC', '{\"projectcomment\": \"Build C\"}', '\\x00', 2, 0, '');"
      "INSERT INTO \"DirectoryPrivate\".\"GenerationProjects\" (proxyid, projectid, properties) VALUES "
      "(7, 'pA', '{\"projectcomment\": \"Gen A\"}'), (3, 'pC', ''), (5, 'pD', '{\"projectcomment\": \"Gen D\"}');"
      "INSERT INTO \"DirectoryPrivate\".\"Groups\" (groupid, groupname, groupfeatures) VALUES (2, 'g2', '{}'), (1, "
      "'g1', '{}');"
      "INSERT INTO \"DirectoryPrivate\".\"GroupsProjectId\" VALUES (2, 'pA'), (1, 'pA'), (1, 'pZ');"
      "INSERT INTO \"DirectoryPrivate\".\"ProxySources\" (sourceid, proxyid, proxysourceid, projectid) VALUES "
      "(10, 3, 7, 'pZ'), (11, 3, 5, 'pA'), (12, 3, 7, 'pA')"));

  // A generation project's comment before the builds'; "n/a" when none says one;
  // ordered by the comment.
  EXPECT_EQ(rows("SELECT * FROM \"Directory\".\"Projects\""),
            (std::vector<std::string>{"pC|Build C", "pA|Gen A", "pD|Gen D", "pB|n/a"}));

  // srcproxyid and srcprojectid are parallel lists in sourceid order: for proxy 3, sources 10, 11
  // and 12 give {7,5,7} beside {pZ,pA,pA}, and equal positions belong together. A proxy without
  // databases or sources gets empty lists.
  EXPECT_EQ(rows("SELECT proxyid, login, label, dblist, srcproxyid, srcprojectid FROM \"Directory\".\"Proxies\" ORDER "
                 "BY proxyid"),
            (std::vector<std::string>{"3|l|P3|{1}|{7,5,7}|{pZ,pA,pA}", "5|l|P5|{2,4}|{}|{}", "7|l|P7|{}|{}|{}"}));
  // The view must not expose these two columns. The names are compared as data here, so they are
  // written exactly as the catalogue stores them.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'Directory' AND table_name "
                   "= 'Proxies' AND column_name IN ('passwordciphered', 'logerrorlevel')"),
            "0");

  // The hex of the comment from its ninth digit: the zlib stream without its length.
  EXPECT_EQ(rows("SELECT * FROM \"Directory\".\"Databases\" ORDER BY dbid"),
            (std::vector<std::string>{"1|pA|78da|{1,2}", "2|pA|ff|{1,2}", "4|pB||{}"}));

  // A text that is not JSON, or whose comment cannot be read, counts as no comment
  // for its own row only.
  ASSERT_TRUE(exec(
      "INSERT INTO \"DirectoryPrivate\".\"ProxyBuilds\" (dbid, proxyid, buildid, projectid, builddbcommentlight, "
      "builddbcommentzip, status, packstatus, errorlog) VALUES "
      "(6, 3, 'b6', 'pE', '{\"projectcomment\": \"Build E\"}', '\\x00', 5, 0, ''),"
      "(7, 5, 'b7', 'pF', 'not json', '\\x00', 5, 0, ''),"
      "(8, 7, 'b8', 'pF', '{\"projectcomment\": \"\\u0000\"}', '\\x00', 5, 0, '');"
      "INSERT INTO \"DirectoryPrivate\".\"GenerationProjects\" (proxyid, projectid, properties) VALUES "
      "(3, 'pE', '{\"projectcomment\": '), (5, 'pB', '[');"));
  // 'pE' falls back to its build because its generation text is cut short, and 'pF' has two
  // unusable texts, so it gets n/a like 'pB'. These two tie on the comment, so projectid is added
  // to make the order certain.
  EXPECT_EQ(rows("SELECT * FROM \"Directory\".\"Projects\" ORDER BY projectcomment, projectid"),
            (std::vector<std::string>{"pC|Build C", "pE|Build E", "pA|Gen A", "pD|Gen D", "pB|n/a", "pF|n/a"}));
}

TEST_F(DirectorySchemaTest, AssetLinksView) {
  addProxies();
  // Proxy 9 has a role, is online and has no links, so it shows both the non-default columns and
  // the empty case. The pair 3 and 5 is linked for two projects, which must not list proxy 5
  // twice.
  ASSERT_TRUE(
      exec("INSERT INTO \"DirectoryPrivate\".\"Proxies\" (proxyid, url, portpg, login, passwordciphered, "
           "label, proxyrole, isonline) VALUES (9, 'h9', 1, 'l', '\\x00', 'P9', 6, true);"
           "INSERT INTO \"DirectoryPrivate\".\"ProxySources\" (proxyid, proxysourceid, projectid) VALUES "
           "(3, 5, 'p'), (3, 5, 'q'), (5, 3, 'p'), (7, 3, 'p');"
           "INSERT INTO \"DirectoryPrivate\".\"AssetLinks\" VALUES (5, 3), (3, 7)"));
  // There is no ORDER BY, so the view's own order by proxy is tested, and the star fixes the order
  // of its columns. Links count from both ends: proxy 3 lists 7 as a source partner because 7
  // takes from 3, and it lists 5 and 7 as asset partners from the rows (5, 3) and (3, 7). The
  // labels follow the order of the ids.
  EXPECT_EQ(rows("SELECT * FROM \"Directory\".\"AssetLinks\""),
            (std::vector<std::string>{
                "3|P3|0|f|f|f|f|f|f|f|{5,7}|{P5,P7}|{5,7}|{P5,P7}",
                "5|P5|0|f|f|f|f|f|f|f|{3}|{P3}|{3}|{P3}",
                "7|P7|0|f|f|f|f|f|f|f|{3}|{P3}|{3}|{P3}",
                // No source link: one null in each list; no asset link: null lists.
                "9|P9|6|f|t|f|f|f|f|f|{NULL}|{NULL}|<NULL>|<NULL>",
            }));
}

}  // namespace
