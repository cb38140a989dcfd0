/*
 * Runs the event queue, the CouchDb registry and the design migration of ProxyDb against a real
 * PostgreSQL server. A test usually creates the proxy database for one role, opens a connection,
 * drives ProxyDb through it, then compares the stored rows, the returned data and the captured log
 * lines. Rows are often read back over separate queries, so a result does not rest on ProxyDb's
 * own reading. The tests share one fixed database name, so they cannot run side by side. A failure
 * has to return false and also leave an exact critical line, which is why most log captures start
 * only after the setup has succeeded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../cipher/CipherTestSupport.h"
#include "ProxyDbFixture.h"
#include "RecordingMigrationManager.h"
#include "common/CapturingLog.h"
#include "vkmigration/MigrationManager.h"
#include "vkmigration/MigrationParameters.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"
#include "vksystem/vkBase64.h"

namespace proxydbtest {
namespace {

using namespace zq::proxy;
using zq::migration::MigrationParameters;
using zqtest::RecordingMigrationManager;

using proxydbtest::CountingProxyDb;


// Adds role-checked opening and two checking helpers to the fixture. The fixture drops the
// database around each test, so a test that needs one has to create it first.
class EventsTest : public ProxyDbTest {
 protected:
  // Returns null when the database cannot be created, the connection fails, or the role read after
  // opening differs from the one asked for. Callers therefore assert the pointer before using it.
  std::unique_ptr<CountingProxyDb> open(ProxyRole role) {
    if (!createProxy(role)) return nullptr;
    auto proxy = std::make_unique<CountingProxyDb>(mParameters, ProxyDb::AllProxies());
    if (!proxy->openProxyConnection() || proxy->getProxyRole() != role) return nullptr;
    return proxy;
  }
  // Reads the table directly instead of popping, so looking at the queue does not consume it.
  // Ordering by eventid gives the order of insertion.
  static std::vector<std::string> queue() {
    std::vector<std::string> events;
    for (const auto& row :
         zqtest::PgQuery(kProxyDb, "SELECT eventdata FROM \"ProxyAdministration\".\"Events\" ORDER BY eventid").rows)
      events.push_back(row[0]);
    return events;
  }
  // The critical line's start, which is followed by the server's error.
  static void expectOneLine(const zqtest::CapturingLog& log, const std::string& start) {
    const std::vector<std::string> lines = log.texts(vk::vkLogCritical);
    // Guards the access to lines[0] below. A failed ASSERT leaves only this helper, so the calling
    // test carries on.
    ASSERT_EQ(lines.size(), 1u) << start;
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // text after "ERROR:" is the server's wording and is left unchecked.
    EXPECT_EQ(lines[0].rfind(start + "ERROR:", 0), 0u) << lines[0];
  }
};

// No proxy database is created and openProxyConnection is not called. Each operation must then
// return false quietly: nothing is logged and the modification hook stays untouched, even for the
// sync.
TEST_F(EventsTest, WithoutAConnection) {
  zqtest::CapturingLog log;
  CountingProxyDb proxy(mParameters, ProxyDb::AllProxies());
  // The output arguments start with old content, because an empty start could not show whether the
  // call cleared them.
  std::string data = "stale";
  std::map<std::string, tProxyCouchDbInfo> list = {{"stale", tProxyCouchDbInfo()}};
  EXPECT_FALSE(proxy.pushEvent("e", ProxyDb::EventDataText));
  EXPECT_FALSE(proxy.popEvent(data));
  EXPECT_EQ(data, "");  // emptied before the connection test
  EXPECT_FALSE(proxy.registerCouchDbInfo("db", "p", false, true, true));
  EXPECT_FALSE(proxy.isCouchDbInfoRegistered("db"));
  EXPECT_FALSE(proxy.updateCouchDbInfo("db", true, true));
  EXPECT_FALSE(proxy.unregisterCouchDbInfo("db"));
  EXPECT_FALSE(proxy.getCouchDbInfoList(list, true, true));
  EXPECT_TRUE(list.empty());  // emptied before the connection test
  EXPECT_FALSE(proxy.syncProjectsCouchdbs({}));
  EXPECT_EQ(proxy.modifications, 0);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(EventsTest, EventsArePoppedOldestFirst) {
  auto proxy = open(DynamicRole);
  ASSERT_TRUE(proxy);
  zqtest::CapturingLog log;
  EXPECT_TRUE(proxy->pushEvent("a", ProxyDb::EventDataText));
  EXPECT_TRUE(proxy->pushEvent("b", ProxyDb::EventDataText));
  std::string data;
  EXPECT_TRUE(proxy->popEvent(data));
  EXPECT_EQ(data, "a");
  // Pushing between two pops shows that a late event queues behind "b", which was already waiting.
  EXPECT_TRUE(proxy->pushEvent("c", ProxyDb::EventDataText));
  EXPECT_TRUE(proxy->popEvent(data));
  EXPECT_EQ(data, "b");
  EXPECT_TRUE(proxy->popEvent(data));
  EXPECT_EQ(data, "c");
  data = "stale";
  // An empty queue is an ordinary false: the output is cleared and, as the check at the end shows,
  // nothing is logged.
  EXPECT_FALSE(proxy->popEvent(data));
  EXPECT_EQ(data, "");
  EXPECT_TRUE(queue().empty());
  // Pushing and popping do not count as modifications; the hook belongs to the registry sync.
  EXPECT_EQ(proxy->modifications, 0);
  EXPECT_TRUE(log.entries().empty());
}

// How each data type becomes the stored event.
TEST_F(EventsTest, PushReadsTheDataByItsType) {
  auto proxy = open(StaticRole);
  ASSERT_TRUE(proxy);
  ciphertest::TempDir dir;
  const std::string json = "{\"event\":\"refresh\",\"ids\":[1,2]}";
  // Mixes CRLF, a two-byte UTF-8 character, a tab, a quote and a backslash. The bytes must come
  // back unchanged, so neither line-ending conversion nor a quoting slip can go unnoticed.
  const std::string fileContent = "line one\r\nline two \xc3\xa9\n\ttab 'quote' \\ end";
  const std::string file = dir.write("event file.json", fileContent, 0600);
  struct Case {
    const char* name;
    std::string data;
    ProxyDb::EventDataType type;
    std::string stored;
  };
  // The type alone decides how the data is read. Base64-looking text pushed as text stays encoded,
  // and a file path pushed with type 7 is stored as the path, not as the file's content.
  const Case cases[] = {
      {"text", "plain 'text' \\ with quotes", ProxyDb::EventDataText, "plain 'text' \\ with quotes"},
      {"text that looks like base64", vk::base64Encode(json), ProxyDb::EventDataText, vk::base64Encode(json)},
      {"base64", vk::base64Encode(json), ProxyDb::EventDataBase64, json},
      {"file", file, ProxyDb::EventDataFile, fileContent},
      {"empty file", dir.write("empty", "", 0600), ProxyDb::EventDataFile, ""},
      {"another type reads as text", file, 7, file},
      {"a negative type reads as text", "neg", -1, "neg"},
  };
  zqtest::CapturingLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(proxy->pushEvent(c.data, c.type));
    std::string data;
    // Each round removes the event it pushed, so the next case starts with an empty queue. For the
    // empty file the pop returns true with empty data: only the return value tells an empty event
    // from an empty queue.
    EXPECT_TRUE(proxy->popEvent(data));
    EXPECT_EQ(data, c.stored);
  }
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(EventsTest, AFileThatCannotBeReadQueuesNothing) {
  auto proxy = open(GeneratorRole);
  ASSERT_TRUE(proxy);
  ciphertest::TempDir dir;
  // The second path is the temporary directory itself. It exists but has no content to read as a
  // file, and it must fail with the same message as a missing file.
  for (const std::string& path : {dir.path() + "/missing file", dir.path()}) {
    SCOPED_TRACE(path);
    // A fresh capture for each path, since the comparison below expects exactly one line.
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->pushEvent(path, ProxyDb::EventDataFile));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Fail to open file " + path});
  }
  EXPECT_TRUE(queue().empty());
}

// Text that does not decode must not reach the queue as an empty event.
TEST_F(EventsTest, MalformedBase64QueuesNothing) {
  auto proxy = open(StaticRole);
  ASSERT_TRUE(proxy);
  // Three different faults: characters outside the base64 alphabet, a length that is not a
  // multiple of four, and padding in front of the data.
  for (const std::string& data : {std::string("not base64!"), std::string("abc"), std::string("=abc")}) {
    SCOPED_TRACE(data);
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->pushEvent(data, ProxyDb::EventDataBase64));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Failed to push event invalid base64"});
  }
  EXPECT_TRUE(queue().empty());
  // The empty text is the base64 form of the empty event.
  EXPECT_TRUE(proxy->pushEvent("", ProxyDb::EventDataBase64));
  // One empty string in the result means one stored row; an empty queue would give an empty
  // vector.
  EXPECT_EQ(queue(), std::vector<std::string>{""});
}

// A Serivanth proxy has no event queue: both operations fail with the server's
// error after their own words.
TEST_F(EventsTest, FailuresAreLoggedWithTheServersError) {
  auto proxy = open(SerivanthRole);
  ASSERT_TRUE(proxy);
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->pushEvent("e", ProxyDb::EventDataText));
    expectOneLine(log, "Failed to push event ");
  }
  {
    zqtest::CapturingLog log;
    // A failing server query must also clear the output, just as an empty queue does.
    std::string data = "stale";
    EXPECT_FALSE(proxy->popEvent(data));
    EXPECT_EQ(data, "");
    expectOneLine(log, "Failed to retrieve event ");
  }
}

// Two consumers on two connections take events at the same time: every event goes
// to exactly one of them, each in queue order.
TEST_F(EventsTest, TwoConsumersNeverGetTheSameEvent) {
  auto producer = open(DynamicRole);
  ASSERT_TRUE(producer);
  // The whole queue is filled before the consumers start, so a pop that returns false can end a
  // consumer's loop without missing later events.
  const int kEvents = 400;
  for (int i = 0; i < kEvents; ++i) {
    char text[24];
    // Zero padding makes text order equal push order: "event-0009" sorts before "event-0010",
    // whereas "event-9" would sort after "event-10". The is_sorted check below relies on this.
    std::snprintf(text, sizeof text, "event-%04d", i);
    ASSERT_TRUE(producer->pushEvent(text, ProxyDb::EventDataText));
  }
  // Each thread gets its own ProxyDb and so its own session; row locks only keep separate
  // transactions apart.
  ProxyDb first(mParameters, ProxyDb::AllProxies());
  ProxyDb second(mParameters, ProxyDb::AllProxies());
  ASSERT_TRUE(first.openProxyConnection());
  ASSERT_TRUE(second.openProxyConnection());
  zqtest::CapturingLog log;
  // Each thread appends to its own vector, so no mutex is needed. The vectors are read only after
  // both joins.
  std::vector<std::string> taken[2];
  auto consume = [](ProxyDb* proxy, std::vector<std::string>* out) {
    std::string data;
    while (proxy->popEvent(data)) out->push_back(data);
  };
  std::thread a(consume, &first, &taken[0]);
  std::thread b(consume, &second, &taken[1]);
  a.join();
  b.join();

  std::set<std::string> all;
  for (const std::vector<std::string>& events : taken) {
    // A consumer may see gaps where the other one was faster, for example 0000, 0002, 0005, but
    // its numbers must not go backwards.
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
    all.insert(events.begin(), events.end());
  }
  // The two counts work together. An event taken twice would make the sum exceed the number of
  // distinct texts, and a lost event would leave fewer than 400 distinct texts.
  EXPECT_EQ(taken[0].size() + taken[1].size(), size_t(kEvents));
  EXPECT_EQ(all.size(), size_t(kEvents));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(log.entries().empty());
}

// An event another consumer holds is passed over, not waited for.
TEST_F(EventsTest, AnEventBeingTakenIsSkipped) {
  ASSERT_TRUE(createProxy(StaticRole));
  // Should a pop ever wait for the lock, it fails after a while instead of hanging.
  ASSERT_TRUE(zqtest::PgExec("postgres", "ALTER DATABASE \"MorvantaProxy\" SET lock_timeout = '5s'"));
  // Opened after the ALTER DATABASE, because such a setting applies only to sessions that start
  // later.
  auto proxy = std::make_unique<ProxyDb>(mParameters, ProxyDb::AllProxies());
  ASSERT_TRUE(proxy->openProxyConnection());
  ASSERT_TRUE(proxy->pushEvent("held", ProxyDb::EventDataText));
  ASSERT_TRUE(proxy->pushEvent("next", ProxyDb::EventDataText));
  vkPgDb::vkPostgreConnection other(zqtest::PgParameters(kProxyDb));
  ASSERT_TRUE(other.open());
  vkPgDb::vkPostgreSynchronousGenericQuery hold(other);
  // The transaction stays open after this call, so the row lock on "held" lasts until the ROLLBACK
  // below.
  ASSERT_TRUE(hold.execSynchronous("BEGIN; SELECT eventid FROM \"ProxyAdministration\".\"Events\" WHERE "
                                   "eventdata='held' FOR UPDATE"));
  std::string data;
  EXPECT_TRUE(proxy->popEvent(data));
  EXPECT_EQ(data, "next");
  // The only row left is locked, so the pop reports the same result as for an empty queue.
  EXPECT_FALSE(proxy->popEvent(data));
  EXPECT_EQ(data, "");
  // Releases the lock without changing the row, so "held" is still queued and comes out last
  // although it was pushed first.
  ASSERT_TRUE(hold.execSynchronous("ROLLBACK"));
  EXPECT_TRUE(proxy->popEvent(data));
  EXPECT_EQ(data, "held");
}

TEST_F(EventsTest, RegistryRowsAndLists) {
  auto proxy = open(DynamicRole);
  ASSERT_TRUE(proxy);
  zqtest::CapturingLog log;
  // The apostrophe would end an SQL literal early if the project were not escaped.
  const std::string project = "it's project";
  // The last three arguments are the asset, database-available and index-available flags. The rows
  // use different patterns, so two swapped columns would show up in the checks below.
  ASSERT_TRUE(proxy->registerCouchDbInfo("prj_db", project, false, true, false));
  ASSERT_TRUE(proxy->registerCouchDbInfo("asset_db", project, true, false, true));
  ASSERT_TRUE(proxy->registerCouchDbInfo("other_db", "other", false, false, false));
  EXPECT_TRUE(proxy->isCouchDbInfoRegistered("prj_db"));
  // Names are compared case-sensitively. The text on the next line would turn the condition true
  // if it were pasted in unescaped; it has to be looked up as a plain name.
  EXPECT_FALSE(proxy->isCouchDbInfoRegistered("PRJ_DB"));
  EXPECT_FALSE(proxy->isCouchDbInfoRegistered("' OR true --"));

  std::map<std::string, tProxyCouchDbInfo> list;
  ASSERT_TRUE(proxy->getCouchDbInfoList(list, true, true));
  // Must hold before the lookups below, since operator[] on a map would quietly insert a default
  // entry for a missing name.
  ASSERT_EQ(list.size(), 3u);
  const tProxyCouchDbInfo& asset = list["asset_db"];
  EXPECT_EQ(asset.dbName, "asset_db");
  EXPECT_EQ(asset.projectId, project);
  EXPECT_TRUE(asset.isAssetDb);
  EXPECT_FALSE(asset.isDbAvailable);
  EXPECT_TRUE(asset.isIndexAvailable);
  EXPECT_FALSE(list["prj_db"].isAssetDb);
  EXPECT_TRUE(list["prj_db"].isDbAvailable);
  EXPECT_FALSE(list["prj_db"].isIndexAvailable);

  struct Kinds {
    bool assets;
    bool projects;
    std::vector<std::string> names;
  };
  const Kinds kinds[] = {
      {true, false, {"asset_db"}},
      {false, true, {"other_db", "prj_db"}},
      {true, true, {"asset_db", "other_db", "prj_db"}},
  };
  for (const Kinds& k : kinds) {
    // The leftover entry must disappear: the call replaces the content of the map and does not
    // merge into it.
    list = {{"stale", tProxyCouchDbInfo()}};
    EXPECT_TRUE(proxy->getCouchDbInfoList(list, k.assets, k.projects));
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.first);
    EXPECT_EQ(names, k.names) << k.assets << k.projects;
  }
  list = {{"stale", tProxyCouchDbInfo()}};
  // Asking for neither kind returns false and still empties the list, yet logs nothing, as the
  // check at the end shows.
  EXPECT_FALSE(proxy->getCouchDbInfoList(list, false, false));
  EXPECT_TRUE(list.empty());

  EXPECT_TRUE(proxy->updateCouchDbInfo("prj_db", false, true));
  // The two flags are joined as text, so "falsetrue" means database not available and index
  // available, the values just set.
  EXPECT_EQ(sql("SELECT isdbavailable::text || isindexavailable::text FROM \"ProxyAdministration\".\"CouchDbs\" "
                "WHERE dbname='prj_db'"),
            "falsetrue");
  // An UPDATE or DELETE that matches no row is not an SQL error, so an unknown name still gives
  // true. Success does not prove that the name was registered.
  EXPECT_TRUE(proxy->updateCouchDbInfo("unknown", true, true));
  EXPECT_TRUE(proxy->unregisterCouchDbInfo("unknown"));
  EXPECT_TRUE(proxy->unregisterCouchDbInfo("other_db"));
  EXPECT_FALSE(proxy->isCouchDbInfoRegistered("other_db"));
  EXPECT_EQ(proxy->modifications, 0);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(EventsTest, RegistryRefusalsAndFailuresAreLogged) {
  auto proxy = open(SerivanthRole);
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->registerCouchDbInfo("prj_db", "project", false, true, true));
  struct Refused {
    const char* name;
    const char* db;
    const char* project;
    bool asset;
  };
  // The first row breaks the limit of one project database per project. The second reuses a name
  // with another project and another kind, so the name must be unique across both.
  const Refused refused[] = {
      {"a second project database", "prj_db2", "project", false},
      {"a name already registered", "prj_db", "other", true},
      {"an empty name", "", "other", false},
      {"an empty project", "db", "", false},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    zqtest::CapturingLog log;
    EXPECT_FALSE(proxy->registerCouchDbInfo(r.db, r.project, r.asset, false, false));
    expectOneLine(log, "Fail to register couchdb ");
  }
  // Only the row from the setup remains, so no refused call left anything behind.
  EXPECT_EQ(sql("SELECT count(*) FROM \"ProxyAdministration\".\"CouchDbs\""), "1");

  // Renaming the table makes the statements fail on the server while the connection stays open,
  // which separates this path from the one without a connection.
  ASSERT_TRUE(exec("ALTER TABLE \"ProxyAdministration\".\"CouchDbs\" RENAME TO \"Moved\""));
  std::map<std::string, tProxyCouchDbInfo> list;
  struct Failure {
    const char* start;
    std::function<bool()> call;
  };
  // The lookup logs with the same words as the registration. Its false can mean "not registered"
  // or "query failed", and only the log tells the two apart.
  const Failure failures[] = {
      {"Fail to register couchdb ", [&] { return proxy->isCouchDbInfoRegistered("prj_db"); }},
      {"Fail to update couchdb ", [&] { return proxy->updateCouchDbInfo("prj_db", true, true); }},
      {"Fail to unregister couchdb ", [&] { return proxy->unregisterCouchDbInfo("prj_db"); }},
      {"Fail to retrieve asset db list ", [&] { return proxy->getCouchDbInfoList(list, true, false); }},
      {"Fail to retrieve asset db list ", [&] { return proxy->getCouchDbInfoList(list, false, true); }},
      {"Fail to retrieve asset db list ", [&] { return proxy->getCouchDbInfoList(list, true, true); }},
      {"Failed to sync project couch dbs ", [&] { return proxy->syncProjectsCouchdbs({"project"}); }},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.start);
    zqtest::CapturingLog log;
    EXPECT_FALSE(f.call());
    expectOneLine(log, f.start);
  }
  // The failed sync must not call the hook either.
  EXPECT_EQ(proxy->modifications, 0);
}

TEST_F(EventsTest, SyncKeepsOnlyTheListedProjects) {
  auto proxy = open(StaticRole);
  ASSERT_TRUE(proxy);
  // Quotes and braces have a meaning in SQL literals and in PostgreSQL array literals, so this
  // project survives the sync only if its name is passed on intact.
  const std::string quoted = "it's {quoted}";
  ASSERT_TRUE(proxy->registerCouchDbInfo("a_prj", "a", false, true, true));
  ASSERT_TRUE(proxy->registerCouchDbInfo("a_asset", "a", true, true, true));
  ASSERT_TRUE(proxy->registerCouchDbInfo("b_prj", "b", false, true, true));
  ASSERT_TRUE(proxy->registerCouchDbInfo("q_prj", quoted, false, true, true));
  zqtest::CapturingLog log;
  const auto names = [] {
    std::vector<std::string> out;
    for (const auto& row :
         zqtest::PgQuery(kProxyDb, "SELECT dbname FROM \"ProxyAdministration\".\"CouchDbs\" ORDER BY dbname").rows)
      out.push_back(row[0]);
    return out;
  };

  // Both databases of "a" stay, asset and project alike, while "b_prj" goes. A listed project
  // without any row is ignored and does not get one.
  EXPECT_TRUE(proxy->syncProjectsCouchdbs({"a", quoted, "unregistered"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a_asset", "a_prj", "q_prj"}));
  // One call of the hook for the whole sync, not one per row.
  EXPECT_EQ(proxy->modifications, 1);
  // The empty list keeps nothing, and still calls the hook.
  EXPECT_TRUE(proxy->syncProjectsCouchdbs({}));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(proxy->modifications, 2);
  EXPECT_TRUE(log.entries().empty());
}

// Adds the input for the static migration function and a short form of what the recording manager
// saw. Registration still goes through the inherited open().
class MigrateDesignTest : public EventsTest {
 protected:
  // The parameters as a caller gives them: another database name, which the
  // function replaces for its own connection.
  MigrationParameters parameters() const {
    MigrationParameters given;
    vkPgDb::vkPostgreConnectionParameters pg = mParameters;
    pg.setDatabaseName("postgres");
    given.setPgConnectionParameters(pg);
    given.setDatabaseName("given");
    return given;
  }
  // Reduces each recorded call to its data group and database name, in call order, so that one
  // comparison covers selection, grouping and sequence.
  static std::vector<std::pair<int, std::string>> calls(const RecordingMigrationManager& manager) {
    std::vector<std::pair<int, std::string>> out;
    for (const RecordingMigrationManager::Call& call : manager.getCalls())
      out.emplace_back(call.dataGroup, call.parameters.getDatabaseName());
    return out;
  }
};

TEST_F(MigrateDesignTest, EveryRegisteredDatabaseInAscendingOrder) {
  auto proxy = open(DynamicRole);
  ASSERT_TRUE(proxy);
  // Registered out of name order and with differing availability flags, so the expected result can
  // come neither from insertion order nor from a filter on those flags.
  ASSERT_TRUE(proxy->registerCouchDbInfo("c_prj", "c", false, false, false));
  ASSERT_TRUE(proxy->registerCouchDbInfo("a_asset", "a", true, false, false));
  ASSERT_TRUE(proxy->registerCouchDbInfo("b_prj", "b", false, true, true));
  RecordingMigrationManager manager;
  manager.setResult("b_prj", 2);  // already current: also a success
  zqtest::CapturingLog log;
  EXPECT_TRUE(ProxyDb::MigrateDesignOfCouchDbs(manager, parameters()));
  // Asset databases use data group 6 and project databases group 9. The database name in each call
  // is the registered one, not the "given" of the caller.
  EXPECT_EQ(calls(manager), (std::vector<std::pair<int, std::string>>{{6, "a_asset"}, {9, "b_prj"}, {9, "c_prj"}}));
  for (const RecordingMigrationManager::Call& call : manager.getCalls()) {
    EXPECT_FALSE(call.cancelFlagGiven);
    // The caller's connection parameters travel unchanged in each copy.
    EXPECT_TRUE(call.parameters.getPgConnectionParameters() == parameters().getPgConnectionParameters());
  }
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(MigrateDesignTest, StopsAtTheFirstFailure) {
  auto proxy = open(GeneratorRole);
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->registerCouchDbInfo("a_asset", "a", true, false, false));
  ASSERT_TRUE(proxy->registerCouchDbInfo("b_prj", "b", false, false, false));
  ASSERT_TRUE(proxy->registerCouchDbInfo("c_prj", "c", false, false, false));
  struct Case {
    const char* failing;
    int result;
    std::string message;
    size_t callsMade;
  };
  // Results other than 1 and 2 count as failures, including 0 and negative ones. The databases go
  // in the order a_asset, b_prj, c_prj, so a failure at b_prj means two calls and c_prj is not
  // tried.
  const Case cases[] = {
      {"b_prj", 0, "Fail to migrate design of projectdb b_prj", 2},
      {"b_prj", 3, "Fail to migrate design of projectdb b_prj", 2},
      {"a_asset", -1, "Fail to migrate design of assetdb a_asset", 1},
      {"c_prj", 4, "Fail to migrate design of projectdb c_prj", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.result));
    // A new manager for each case, so neither the planned result nor the recorded calls carry
    // over.
    RecordingMigrationManager manager;
    manager.setResult(c.failing, c.result);
    zqtest::CapturingLog log;
    EXPECT_FALSE(ProxyDb::MigrateDesignOfCouchDbs(manager, parameters()));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{c.message});
    ASSERT_EQ(manager.getCalls().size(), c.callsMade);
    // The last call is the one that failed, so nothing was attempted after it.
    EXPECT_EQ(manager.getCalls().back().parameters.getDatabaseName(), c.failing);
  }
}

// The shipped manager cannot migrate anything: it must never let a caller believe
// that designs were migrated.
TEST_F(MigrateDesignTest, ShippedStandInFailsWithAWarning) {
  auto proxy = open(DynamicRole);
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->registerCouchDbInfo("a_prj", "a", false, false, false));
  zq::migration::MigrationManager manager;
  zqtest::CapturingLog log;
  EXPECT_FALSE(ProxyDb::MigrateDesignOfCouchDbs(manager, parameters()));
  EXPECT_EQ(log.texts(vk::vkLogWarning),
            std::vector<std::string>{"No migration library is present: data group 9 of a_prj not migrated"});
  EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Fail to migrate design of projectdb a_prj"});
  // The flag is given but not set, so the result below cannot be put down to a cancellation.
  const bool cancel = false;
  const int result = manager.migrateDataGroup(zq::migration::MigrationManager::AssetDbDesignGroup, parameters(), &cancel);
  // 1 and 2 are the results that the migration accepts as success, so the manager may return
  // neither.
  EXPECT_NE(result, 1);
  EXPECT_NE(result, 2);
}

TEST_F(MigrateDesignTest, NothingToMigrateOrNoRegistry) {
  auto proxy = open(StaticRole);
  ASSERT_TRUE(proxy);
  RecordingMigrationManager manager;
  {
    zqtest::CapturingLog log;
    // An empty registry is a success with no work, unlike a registry that cannot be read.
    EXPECT_TRUE(ProxyDb::MigrateDesignOfCouchDbs(manager, parameters()));
    EXPECT_TRUE(manager.getCalls().empty());
    EXPECT_TRUE(log.entries().empty());
  }
  ASSERT_TRUE(proxy->registerCouchDbInfo("a_prj", "a", false, false, false));
  ASSERT_TRUE(exec("ALTER TABLE \"ProxyAdministration\".\"CouchDbs\" RENAME TO \"Moved\""));
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(ProxyDb::MigrateDesignOfCouchDbs(manager, parameters()));
    const std::vector<std::string> lines = log.texts(vk::vkLogCritical);
    // One line comes from reading the list, with the server's error, and one from the migration
    // function itself. The size check protects both index accesses.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Fail to retrieve asset db list ERROR:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Fail to retrieve asset and project db list");
    EXPECT_TRUE(manager.getCalls().empty());
  }
  // Closes this test's own session first, as PostgreSQL refuses a plain DROP DATABASE while
  // another session is connected.
  proxy.reset();
  mKnife.dropPgDb(zqtest::PgParameters(kProxyDb));
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(ProxyDb::MigrateDesignOfCouchDbs(manager, parameters()));
    const std::vector<std::string> lines = log.texts(vk::vkLogCritical);
    // With the database gone the connection already fails, so the list is not read and its two
    // messages do not appear.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ProxyDb " + mParameters.getHost() + ":", 0), 0u) << lines[0];
    // The manager is shared by the three stages, so this also confirms that none of them called
    // it.
    EXPECT_TRUE(manager.getCalls().empty());
  }
}

}  // namespace
}  // namespace proxydbtest
