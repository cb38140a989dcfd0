// Elasticsearch indices, against the Elasticsearch test server (and the
// CouchDB-compatible one for the databases that rivers read).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "MetadataTestSupport.h"

namespace {

using namespace metadatatest;
using zq::deployment::MetadataSwissKnife;
using Map = vk::vkVariant::vkVariantMapImpl;

// Drives the Elasticsearch side of MetadataSwissKnife, from listing, removing, checking, adding
// and refreshing single indices up to createESIndex, which joins these steps and undoes them on
// failure. An EsKnob changes how the server treats one name, such as a delayed deletion, and an
// EsFault replaces the answer to one kind of request; both must be set up before the call they are
// meant for, and blocks limit how long they last. ClockScale shortens the waits of the code under
// test. Results are judged by the return value, the state on the server, the server's request log
// and the lines in CapturingLog.
const std::string kInjected = "InjectedException[forced by the test]";

size_t Count(const vk::vkVariant::vkVariantListImpl& entries) { return entries.size(); }

// The settings of an index as the server reports them.
Map Settings(const std::string& index) {
  Map answer;
  // The result is not checked. Without an answer the map stays empty, and the comparison in the
  // calling test then fails on the missing path.
  EsRequest("GET", {index, "_settings"}, "", 200, &answer);
  return answer;
}

std::string RiverRevision(const std::string& river) {
  Map answer;
  EsRequest("GET", {"_river", river, "_meta"}, "", 200, &answer);
  return answer.getValuePath("_source/couchdb/mappingrevision", vk::vkVariant("<none>")).toString();
}

// True for status 200 only, so any other answer reads as not there.
bool Exists(const std::vector<std::string>& segments) { return EsRequest("HEAD", segments, "", 200); }

TEST(MetadataSwissKnifeEsIndices, ListingLeavesOutTheRiverIndexKeepsByteOrderAndAppends) {
  ZQ_NEED_ES();
  // "lst_b" is created before "lst_a", so a listing in the order of creation would not pass as
  // sorted.
  ScratchIndex b(zqtest::UniqueName("lst_b"));
  ScratchIndex a(zqtest::UniqueName("lst_a"));
  ASSERT_TRUE(EsRequest("PUT", {b.name()}));
  ASSERT_TRUE(EsRequest("PUT", {a.name()}));
  // Besides giving "a" a river, this makes sure that the index "_river" exists, without which the
  // check that the listing leaves it out would mean nothing.
  ASSERT_TRUE(EsRequest("PUT", {"_river", a.name(), "_meta"}, R"({"type":"none"})", 201));
  MetadataSwissKnife knife = EsKnife();

  // The entry already in the list shows what the flag does: with false the names are appended
  // behind it, with true the list is emptied first.
  std::vector<std::string> names{"kept"};
  ASSERT_TRUE(knife.getAllESIndices(names, false));
  EXPECT_EQ(names.front(), "kept");
  // Starts at the second element, because only the appended names are in order and "kept" is not
  // sorted in among them.
  EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "_river"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), a.name()), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), b.name()), 1);
  ASSERT_TRUE(knife.getAllESIndices(names, true));
  EXPECT_EQ(std::count(names.begin(), names.end(), "kept"), 0);

  std::vector<std::string> rivers;
  ASSERT_TRUE(knife.getAllESRivers(rivers, true));
  EXPECT_EQ(std::count(rivers.begin(), rivers.end(), a.name()), 1);
  EXPECT_EQ(std::count(rivers.begin(), rivers.end(), b.name()), 0);
}

TEST(MetadataSwissKnifeEsIndices, ListingNeedsAnObjectWhereTheNamesAre) {
  ZQ_NEED_ES();
  // Server-wide answers are faked below a path of the test's own.
  const std::string segment = zqtest::UniqueName("lstsrv");
  // Puts the unique segment in front of each path of this connection. A fault on
  // "/segment/_stats/docs" then leaves the real server-wide listing, which other tests may be
  // using, as it is.
  const vk::elasticsearch::ESConnectionParameters server(EsServer().toUrl(segment));
  struct Case {
    const char* path;
    const char* body;
    bool ok;
    std::vector<std::string> names;
  };
  // The names are the keys of an object, which must sit under "indices" for the indices and under
  // "_river" and "mappings" for the rivers. From {"_river":{},"b":{},"a":{}} come "a" and "b". An
  // array or a text in that place, or an object at another path, makes the listing fail with no
  // names.
  const Case cases[] = {
      {"_stats/docs", R"({"indices":{"_river":{},"b":{},"a":{}}})", true, {"a", "b"}},
      {"_stats/docs", R"({"indices":["a"]})", false, {}},
      {"_stats/docs", R"({"_all":{}})", false, {}},
      {"_river/_mapping", R"({"_river":{"mappings":{"r2":{},"r1":{}}}})", true, {"r1", "r2"}},
      {"_river/_mapping", R"({"_river":{"mappings":"r1"}})", false, {}},
      {"_river/_mapping", R"({"mappings":{"r1":{}}})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EsFault fault(AnswerSpec("/" + segment + "/" + c.path, 200, c.body, "GET"));
    // An inactive fault would let the failing cases pass for the wrong reason, since the server
    // does not know these paths and the listing would fail anyway.
    ASSERT_TRUE(fault.active());
    MetadataSwissKnife knife = EsKnife(Server(), server);
    std::vector<std::string> names;
    // The path of the case also decides which of the two listings is called.
    const bool listed = std::string(c.path) == "_stats/docs" ? knife.getAllESIndices(names, true)
                                                              : knife.getAllESRivers(names, true);
    EXPECT_EQ(listed, c.ok);
    EXPECT_EQ(names, c.names);
  }
  // Without a fault the server knows no such path.
  MetadataSwissKnife knife = EsKnife(Server(), server);
  std::vector<std::string> names;
  EXPECT_FALSE(knife.getAllESIndices(names, true));
  EXPECT_FALSE(knife.getAllESRivers(names, true));
}

// Something that is not there to be deleted counts as removed. The wait that follows ends at its
// first look: one HEAD for the index, and two for the river, which is gone only when its "_seq"
// document is gone too.
TEST(MetadataSwissKnifeEsIndices, RemovingWhatIsNotThereSucceedsAfterOneHead) {
  ZQ_NEED_ES();
  const std::string name = zqtest::UniqueName("rm_none");
  zqtest::CapturingLog log;
  MetadataSwissKnife knife = EsKnife();
  EXPECT_TRUE(knife.removeESIndex(name, 5000));
  EXPECT_TRUE(knife.removeESRiver(name, 5000));
  // The path is matched from its start, so the DELETE for "/_river/name" is not counted here.
  EXPECT_EQ(Count(EsRequestLog("/" + name, "DELETE")), 1u);
  EXPECT_EQ(Count(EsRequestLog("/" + name, "HEAD")), 1u);
  EXPECT_EQ(Count(EsRequestLog("/_river/" + name, "HEAD")), 1u);
  EXPECT_EQ(Count(EsRequestLog("/_river/" + name + "/_seq", "HEAD")), 1u);
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
}

TEST(MetadataSwissKnifeEsIndices, RemovalWaitsUntilTheIndexIsGoneOrNotAtAll) {
  ZQ_NEED_ES();
  ScratchIndex slow(zqtest::UniqueName("rm_slow"));
  ScratchIndex unwaited(zqtest::UniqueName("rm_nowait"));
  ASSERT_TRUE(EsRequest("PUT", {slow.name()}));
  ASSERT_TRUE(EsRequest("PUT", {unwaited.name()}));
  // The server goes on showing the index for 400 ms after it has accepted the DELETE, so the call
  // has to ask more than once. That is well within the 5000 ms it is given.
  EsKnob knob(R"({"name":)" + Quoted(slow.name()) + R"(,"index_delete_delay_ms":400})");
  // Long enough for the index to be still there when the test looks for it right after the call
  // without a wait.
  EsKnob longKnob(R"({"name":)" + Quoted(unwaited.name()) + R"(,"index_delete_delay_ms":2000})");
  // Without the delays both indices would vanish at once, and the test could not tell waiting from
  // not waiting.
  ASSERT_TRUE(knob.active() && longKnob.active());
  MetadataSwissKnife knife = EsKnife();

  EXPECT_TRUE(knife.removeESIndex(slow.name(), 5000));
  EXPECT_FALSE(Exists({slow.name()}));
  EXPECT_GT(Count(EsRequestLog("/" + slow.name(), "HEAD")), 1u);

  // No time-out, no wait: the index is still there when the call returns.
  EXPECT_TRUE(knife.removeESIndex(unwaited.name(), 0));
  // Counted before Exists below, which sends a HEAD for the same path itself.
  EXPECT_EQ(Count(EsRequestLog("/" + unwaited.name(), "HEAD")), 0u);
  EXPECT_TRUE(Exists({unwaited.name()}));
}

TEST(MetadataSwissKnifeEsIndices, RemovalTimesOutOnTheLayerClock) {
  ZQ_NEED_ES();
  ScratchIndex index(zqtest::UniqueName("rm_timeout"));
  ASSERT_TRUE(EsRequest("PUT", {index.name()}));
  // The delay of the server runs in real time and is not shortened by ClockScale, so the index
  // outlasts the 250 ms that the time-out takes here.
  EsKnob knob(R"({"name":)" + Quoted(index.name()) + R"(,"index_delete_delay_ms":5000})");
  ClockScale fast(20);  // 5000 ms on the time base: 250 ms of real time
  zqtest::CapturingLog log;
  MetadataSwissKnife knife = EsKnife();
  EXPECT_FALSE(knife.removeESIndex(index.name(), 5000));
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"Error while waiting for index destruction, timeout"});
  // About one HEAD per 100 ms of the time base.
  const size_t heads = Count(EsRequestLog("/" + index.name(), "HEAD"));
  // The lower bound is kept small because the time a request takes counts 20 times on the time
  // base: an answer after 10 ms uses up 200 ms of the time-out.
  EXPECT_GE(heads, 2u);
  // A time-out of 5000 ms with a look every 100 ms makes 50 requests, and the bound leaves room
  // for two more at the ends.
  EXPECT_LE(heads, 52u);
}

// Covers the three places where a removal can go wrong: the DELETE of an index, the DELETE of a
// river and the HEAD requests sent while waiting. Each has a log line of its own.
TEST(MetadataSwissKnifeEsIndices, RemovalFailuresAreLogged) {
  ZQ_NEED_ES();
  ScratchIndex index(zqtest::UniqueName("rm_fail"));
  ASSERT_TRUE(EsRequest("PUT", {index.name()}));
  MetadataSwissKnife knife = EsKnife();
  {
    // The "error" field is taken out of this body and follows the status in the log line.
    EsFault fault(AnswerSpec("/" + index.name(), 500, "{\"error\":" + Quoted(kInjected) + "}", "DELETE"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.removeESIndex(index.name(), 5000));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Cannot delete index: 500 " + kInjected});
  }
  {
    EsFault fault(AnswerSpec("/_river/" + index.name(), 500, "{\"error\":" + Quoted(kInjected) + "}", "DELETE"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.removeESRiver(index.name(), 5000));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Cannot delete river: 500 " + kInjected});
  }
  {
    EsKnob knob(R"({"name":)" + Quoted(index.name()) + R"(,"index_delete_delay_ms":3000})");
    EsFault fault(AnswerSpec("/" + index.name(), 503, "{}", "HEAD"));
    zqtest::CapturingLog log;
    // An unexpected status ends the wait with a line that names it. If it were taken for "still
    // there", the call would run on and report a time-out instead.
    EXPECT_FALSE(knife.removeESIndex(index.name(), 5000));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{"Error while waiting for index destruction, head return 503"});
  }
}

// Joined into a path as they are, "x/.." would lead to the root of the server and "x/x" to
// something within the index. All these names have to be refused, and the index must still be
// there afterwards.
TEST(MetadataSwissKnifeEsIndices, AHostileNameRemovesNothingElse) {
  ZQ_NEED_ES();
  ScratchIndex victim(zqtest::UniqueName("victim"));
  ASSERT_TRUE(EsRequest("PUT", {victim.name()}));
  MetadataSwissKnife knife = EsKnife();
  for (const std::string& name : {victim.name() + "/..", victim.name() + "/" + victim.name(), std::string("..")}) {
    EXPECT_FALSE(knife.removeESIndex(name, 5000)) << name;
    EXPECT_FALSE(knife.removeESRiver(name, 5000)) << name;
  }
  EXPECT_TRUE(Exists({victim.name()}));
}

// A name that is no CouchDB database name, or holds a "/", could address other
// indices or resources ("DELETE /*" removes every index of a real server): each
// call on one index or river by name refuses it before anything is sent.
TEST(MetadataSwissKnifeEsIndices, NamesOutsideTheDatabasePatternAreRefusedBeforeAnythingIsSent) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  // Every request of this object goes below a path of the test's own, in both logs.
  const std::string segment = zqtest::UniqueName("refsrv");
  MetadataSwissKnife knife =
      EsKnife(PrivateServer(segment), vk::elasticsearch::ESConnectionParameters(EsServer().toUrl(segment)));
  // Besides wildcards, lists and path parts, the table holds "_river", because removing that index
  // would take the rivers of all databases with it. The empty name belongs here too, as it would
  // leave just the root path.
  const std::string refused[] = {"*", "_all", "a,b", "prj*", "prj/_search", "prj/..", "..", "", "Prj", "prj.x",
                                 "1prj", "_river", "prj\n"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    zqtest::CapturingLog log;
    // Filled beforehand to show that isESIndexExists empties the text even when it refuses the
    // name, so that a caller does not go on with an old revision.
    std::string revision = "old";
    EXPECT_FALSE(knife.removeESIndex(name, 5000));
    EXPECT_FALSE(knife.removeESRiver(name, 5000));
    EXPECT_FALSE(knife.deleteESIndex(name));
    EXPECT_FALSE(knife.isESIndexExists(name, &revision, MetadataSwissKnife::ProjectIndex));
    EXPECT_EQ(revision, "");
    EXPECT_FALSE(knife.forceRefreshESIndex(name));
    EXPECT_FALSE(knife.addRiver(name, MetadataSwissKnife::ProjectIndex, "1-a"));
    // Four lines for six refused calls: isESIndexExists and forceRefreshESIndex refuse without a
    // line, and deleteESIndex writes a single one although it deals with both the river and the
    // index.
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              (std::vector<std::string>{"Invalid index name " + name, "Invalid river name " + name,
                                        "Invalid index name " + name,
                                        "MetadataSwissKnife::addRiver, invalid river name " + name}));
  }
  // Checked once after the loop. As each request of this knife has the segment at the start of its
  // path, a count of zero speaks for all names and all calls together.
  EXPECT_EQ(Count(EsRequestLog("/" + segment + "*")), 0u);
  EXPECT_EQ(Count(RequestLog("/" + segment + "*")), 0u);

  // Project names, the pattern's punctuation included, work as before.
  MetadataSwissKnife server = EsKnife();
  for (const std::string& name : {zqtest::UniqueName("refok"), zqtest::UniqueName("refok$(a)+b-c")}) {
    SCOPED_TRACE(name);
    ScratchIndex index(name);
    ASSERT_TRUE(EsRequest("PUT", {name}));
    ASSERT_TRUE(EsRequest("PUT", {"_river", name, "_meta"}, R"({"type":"none"})", 201));
    // Type 0 asks for no version, so an index created without settings is accepted as long as its
    // river is there.
    EXPECT_TRUE(server.isESIndexExists(name, nullptr, MetadataSwissKnife::IndexType(0)));
    EXPECT_TRUE(server.forceRefreshESIndex(name));
    EXPECT_TRUE(server.deleteESIndex(name));
    EXPECT_FALSE(Exists({name}));
    // deleteESIndex has taken the river away together with the index.
    EXPECT_FALSE(Exists({"_river", name}));
  }
}

TEST(MetadataSwissKnifeEsIndices, RiverRemovalWaitsForItsSequenceWithinOneTimeOut) {
  ZQ_NEED_ES();
  ScratchIndex river(zqtest::UniqueName("rm_river"));
  // A lambda, because the first half of the test removes the river with its "_seq" document and
  // the second half needs both again.
  const auto declare = [&] {
    return EsRequest("PUT", {"_river", river.name(), "_meta"}, R"({"type":"none"})", 201) &&
           EsRequest("PUT", {"_river", river.name(), "_seq"}, R"({"couchdb":{"last_seq":"7"}})", 201);
  };
  ASSERT_TRUE(declare());
  MetadataSwissKnife knife = EsKnife();
  {
    EsKnob knob(R"({"name":)" + Quoted(river.name()) + R"(,"seq_delete_delay_ms":400})");
    zqtest::CapturingLog log;
    EXPECT_TRUE(knife.removeESRiver(river.name(), 5000));
    EXPECT_FALSE(Exists({"_river", river.name(), "_seq"}));
    EXPECT_GT(Count(EsRequestLog("/_river/" + river.name() + "/_seq", "HEAD")), 1u);
    const vk::Url displayed = EsServer().toUrl(std::vector<std::string>{"_river", river.name()});
    EXPECT_EQ(log.texts(vk::vkLogDebug), std::vector<std::string>{"Delete es river " + displayed.toDisplayableUrl()});
    // The connection carries a password, and the URL in the line above is logged in its
    // displayable form, which must not show it.
    EXPECT_FALSE(LogHolds(log, EsServer().getPassword()));
  }
  // The type goes after 200 ms and the sequence after 600 ms: each within the 500 ms
  // the time-out lasts here, both together not.
  ASSERT_TRUE(declare());
  EsKnob knob(R"({"name":)" + Quoted(river.name()) + R"(,"river_delete_delay_ms":200,"seq_delete_delay_ms":600})");
  ClockScale fast(10);
  zqtest::CapturingLog log;
  // One time-out covers both waits. The type is gone after 200 ms, and the shared limit of 500 ms
  // is over before the sequence goes at 600 ms, so the call fails. If the second wait had a new
  // time-out, it would last until 700 ms and the call would succeed.
  EXPECT_FALSE(knife.removeESRiver(river.name(), 5000));
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"Error while waiting for index destruction, timeout"});
}

// A river that cannot be deleted makes the result false, but it does not keep deleteESIndex from
// removing the index.
TEST(MetadataSwissKnifeEsIndices, DeleteRemovesTheIndexEvenWhenTheRiverStays) {
  ZQ_NEED_ES();
  ScratchIndex index(zqtest::UniqueName("del"));
  ASSERT_TRUE(EsRequest("PUT", {index.name()}));
  ASSERT_TRUE(EsRequest("PUT", {"_river", index.name(), "_meta"}, R"({"type":"none"})", 201));
  MetadataSwissKnife knife = EsKnife();
  {
    EsFault fault(AnswerSpec("/_river/" + index.name(), 500, "{}", "DELETE"));
    EXPECT_FALSE(knife.deleteESIndex(index.name()));
    EXPECT_FALSE(Exists({index.name()}));
    EXPECT_TRUE(Exists({"_river", index.name()}));
  }
  // The index is already gone, which counts as removed, and the DELETE for the river now reaches
  // the server. A failed deletion can therefore simply be repeated.
  EXPECT_TRUE(knife.deleteESIndex(index.name()));
  EXPECT_FALSE(Exists({"_river", index.name()}));
}

TEST(MetadataSwissKnifeEsIndices, ExistenceNeedsRiverIndexAndTheVersionOfItsKind) {
  ZQ_NEED_ES();
  struct Case {
    const char* settings;  // the index's settings, or null for no index
    const char* meta;      // the river's "_meta", or null for no river
    // A plain int, so that the table can also hold 0 and 3, for which no version is asked.
    int type;
    bool exists;
    // Read from the river whatever the result is: a wrong version or a missing index still gives
    // "3-abc". It is empty when the river or the field is missing.
    const char* revision;
  };
  const char* kRiver = R"({"couchdb":{"mappingrevision":"3-abc"}})";
  // A project index needs "projectversion" with "5.0" and an asset index "assetdbversion" with
  // "2.0"; neither key stands in for the other. With type 0 or 3 an index without any version
  // passes. The last two cases take away the river and then the index, and either one missing
  // makes the answer false.
  const Case cases[] = {
      {R"({"projectversion":"5.0"})", kRiver, MetadataSwissKnife::ProjectIndex, true, "3-abc"},
      {R"({"projectversion":"4.0"})", kRiver, MetadataSwissKnife::ProjectIndex, false, "3-abc"},
      {R"({"assetdbversion":"2.0"})", kRiver, MetadataSwissKnife::ProjectIndex, false, "3-abc"},
      {R"({"assetdbversion":"2.0"})", kRiver, MetadataSwissKnife::AssetIndex, true, "3-abc"},
      {R"({"assetdbversion":"2.1"})", kRiver, MetadataSwissKnife::AssetIndex, false, "3-abc"},
      {R"({"projectversion":"5.0"})", R"({"couchdb":{}})", MetadataSwissKnife::ProjectIndex, true, ""},
      {"{}", kRiver, 0, true, "3-abc"},
      {"{}", kRiver, 3, true, "3-abc"},
      {R"({"projectversion":"5.0"})", nullptr, MetadataSwissKnife::ProjectIndex, false, ""},
      {nullptr, kRiver, 0, false, "3-abc"},
  };
  MetadataSwissKnife knife = EsKnife();
  for (const Case& c : cases) {
    ScratchIndex index(zqtest::UniqueName("exists"));
    SCOPED_TRACE(std::string(c.settings ? c.settings : "no index") + " " + (c.meta ? c.meta : "no river") +
                 " type " + std::to_string(c.type));
    if (c.settings) {
      ASSERT_TRUE(EsRequest("PUT", {index.name()}, std::string("{\"settings\":") + c.settings + "}"));
    }
    if (c.meta) {
      ASSERT_TRUE(EsRequest("PUT", {"_river", index.name(), "_meta"}, c.meta, 201));
    }
    zqtest::CapturingLog log;
    const auto type = MetadataSwissKnife::IndexType(c.type);
    std::string revision = "stale";
    EXPECT_EQ(knife.isESIndexExists(index.name(), &revision, type), c.exists);
    EXPECT_EQ(revision, c.revision);
    // The pointer may be null when the caller does not want the revision, and the answer must not
    // depend on it.
    EXPECT_EQ(knife.isESIndexExists(index.name(), nullptr, type), c.exists);
    // A missing index and an old version are ordinary answers and are not logged.
    EXPECT_TRUE(log.entries().empty());
  }
}

TEST(MetadataSwissKnifeEsIndices, AddIndexCreatesOrAcceptsAnyVersionAndLeavesItUntouched) {
  ZQ_NEED_ES();
  MetadataSwissKnife knife = EsKnife();
  ScratchIndex index(zqtest::UniqueName("add"));
  // Version "4.0" is chosen because isESIndexExists does not accept it, which lets the end of this
  // part show the difference between the two calls.
  const std::string body = R"({"settings":{"projectversion":"4.0"},"mappings":{"t":{"dynamic":false}}})";
  {
    zqtest::CapturingLog log;
    ASSERT_TRUE(knife.addIndex(index.name(), body, MetadataSwissKnife::ProjectIndex));
    EXPECT_EQ(log.texts(vk::vkLogDebug), std::vector<std::string>{"Add index " + index.name() + " with mapping " + body});
  }
  EXPECT_EQ(Settings(index.name()).getValuePath((index.name() + "/settings/index/projectversion").c_str(),
                                                vk::vkVariant()),
            vk::vkVariant("4.0"));
  // Any version passes an existing index, which is not sent again.
  EXPECT_TRUE(knife.addIndex(index.name(), R"({"settings":{"projectversion":"5.0"}})",
                             MetadataSwissKnife::ProjectIndex));
  EXPECT_EQ(Count(EsRequestLog("/" + index.name(), "PUT")), 1u);
  // addIndex is content with an index that has some version of its kind, while this check asks for
  // "5.0". The second call did not replace the stored "4.0", so the index still fails here.
  EXPECT_FALSE(knife.isESIndexExists(index.name(), nullptr, MetadataSwissKnife::ProjectIndex));

  struct Failure {
    const char* kind;
    int type;
    std::string expected;  // the critical line, or its beginning for a refused PUT
  };
  // Created without settings, so it exists but carries no version. No case below gets as far as
  // changing it, so all of them can share it.
  ScratchIndex bare(zqtest::UniqueName("add_bare"));
  ASSERT_TRUE(EsRequest("PUT", {bare.name()}));
  const std::string refusal = "{\"error\":" + Quoted(kInjected) + "}";
  // The first three cases differ in the type alone, and each finds no version, type 3 included.
  // The last two break one request each: the HEAD that looks for the index and the GET that reads
  // its settings. That is also the order in which addIndex sends them.
  const Failure failures[] = {
      {"unversioned", MetadataSwissKnife::ProjectIndex, "Index already exists but is not versioned " + bare.name()},
      {"other kind", MetadataSwissKnife::AssetIndex, "Index already exists but is not versioned " + bare.name()},
      {"no kind", 3, "Index already exists but is not versioned " + bare.name()},
      {"head", MetadataSwissKnife::ProjectIndex,
       // A HEAD answer has no body to read the server's error from.
       "Http error while creating index " + bare.name() + " (500) HTTP status 500"},
      {"settings", MetadataSwissKnife::ProjectIndex,
       "Http error while checking version during index creation of " + bare.name()},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.kind);
    // Held by a pointer because only two cases need a fault. It is destroyed at the end of each
    // pass, so no fault reaches the next case.
    std::unique_ptr<EsFault> fault;
    if (std::string(f.kind) == "head") {
      fault = std::make_unique<EsFault>(AnswerSpec("/" + bare.name(), 500, refusal, "HEAD"));
    } else if (std::string(f.kind) == "settings") {
      fault = std::make_unique<EsFault>(AnswerSpec("/" + bare.name() + "/_settings", 500, refusal, "GET"));
    }
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.addIndex(bare.name(), "{}", MetadataSwissKnife::IndexType(f.type)));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{f.expected});
  }
  {
    ScratchIndex refused(zqtest::UniqueName("add_refused"));
    zqtest::CapturingLog log;
    // addIndex passes the body on as it is and leaves it to the server to reject a text that is
    // not JSON. The log line then holds the status, the error and the whole answer.
    EXPECT_FALSE(knife.addIndex(refused.name(), "{not json", MetadataSwissKnife::ProjectIndex));
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    const std::string error = "ElasticsearchParseException[Failed to parse content to map]";
    EXPECT_EQ(critical[0], "addIndex Put error: 400 " + error + " {\"error\":" + Quoted(error) + ",\"status\":400}\n");
  }
}

TEST(MetadataSwissKnifeEsIndices, RefreshClearsTheCachesFirstAndNeedsEveryShard) {
  ZQ_NEED_ES();
  ScratchIndex index(zqtest::UniqueName("refresh"));
  ASSERT_TRUE(EsRequest("PUT", {index.name()}));
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.forceRefreshESIndex(index.name()));
  // Both requests come from a single query, so their places in the list can be compared without
  // sorting.
  vk::vkVariant::vkVariantListImpl posts = EsRequestLog("/" + index.name() + "/*", "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].asMap().value<std::string>("path", ""), "/" + index.name() + "/_cache/clear");
  EXPECT_EQ(posts[1].asMap().value<std::string>("path", ""), "/" + index.name() + "/_refresh");
  {
    // From here on the server reports one failed shard for this index. The cache clear is the
    // first request to meet that, so the count of refreshes stays at the one from the successful
    // call above.
    EsKnob knob(R"({"name":)" + Quoted(index.name()) + R"(,"shards_failed":1})");
    EXPECT_FALSE(knife.forceRefreshESIndex(index.name()));
    // The refresh is not tried after a failed cache clear.
    EXPECT_EQ(Count(EsRequestLog("/" + index.name() + "/_refresh", "POST")), 1u);
  }
  // Status 200 alone is not enough, as the answer has to show that no shard failed. These answers
  // lack "_shards", lack the count in it, or give the count as the text "2".
  for (const char* answer : {R"({"ok":true})", R"({"_shards":{"total":2}})", R"({"_shards":{"failed":"2"}})"}) {
    // The path names the refresh only, so the cache clear before it succeeds and the answer to the
    // refresh decides the result.
    EsFault fault(AnswerSpec("/" + index.name() + "/_refresh", 200, answer, "POST"));
    EXPECT_FALSE(knife.forceRefreshESIndex(index.name())) << answer;
  }
  EXPECT_FALSE(knife.forceRefreshESIndex(index.name() + "_missing"));
  EXPECT_TRUE(log.entries().empty());
}

// ---- createESIndex: the river waits 2000 ms on the layer clock, run 20 times faster.

std::string IndexMappingId() { return std::string(zq::deployment::kProjectDocumentPrefix) + ":indexmapping"; }

// For log lines whose end is not fixed in the test, such as those that go on with the whole
// mapping.
bool HasPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.compare(0, prefix.size(), prefix) == 0; });
}

// Without a mapping document customizeProjectMapping succeeds and leaves the template and the
// revision alone. The index therefore counts as customized, and its river gets an empty revision
// and not a "default-" one.
TEST(MetadataSwissKnifeEsCreateIndex, AProjectWithoutMappingDocumentGetsTheTemplateAndAnEmptyRevision) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  ScratchDatabase db("cri_plain");
  ASSERT_TRUE(db.created());
  ScratchIndex index(db.name());
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.createESIndex(db.name(), MetadataSwissKnife::ProjectIndex, false));
  const std::vector<std::string> debug = log.texts(vk::vkLogDebug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Index " + db.name() + " created with customized mapping"),
            debug.end());
  EXPECT_EQ(RiverRevision(db.name()), "");
  std::string revision = "stale";
  EXPECT_TRUE(knife.isESIndexExists(db.name(), &revision, MetadataSwissKnife::ProjectIndex));
  EXPECT_EQ(revision, "");
  // The settings come back as text, hence "10" and not a number.
  EXPECT_EQ(Settings(db.name()).getValuePath((db.name() + "/settings/index/number_of_shards").c_str(), vk::vkVariant()),
            vk::vkVariant("10"));
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
  EXPECT_TRUE(log.texts(vk::vkLogWarning).empty());

  // Once in place, a second creation changes nothing.
  EXPECT_TRUE(knife.createESIndex(db.name(), MetadataSwissKnife::ProjectIndex, false));
  // Still one PUT each for the index and the river after two calls: with recreate false, an index
  // that passes the existence check is left alone.
  EXPECT_EQ(Count(EsRequestLog("/" + db.name(), "PUT")), 1u);
  EXPECT_EQ(Count(EsRequestLog("/_river/" + db.name() + "/_meta", "PUT")), 1u);
}

TEST(MetadataSwissKnifeEsCreateIndex, AProjectMappingIsMergedAndItsRevisionKept) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  ScratchDatabase db("cri_mapped");
  ASSERT_TRUE(db.created());
  ScratchIndex index(db.name());
  ASSERT_TRUE(PutDocument(db.name(), IndexMappingId(),
                          R"({"version":"5.0","metadatamapping":{"properties":{"mass":{"type":"double"}}}})"));
  Map document;
  ASSERT_TRUE(GetDocument(db.name(), IndexMappingId(), document));
  MetadataSwissKnife knife = EsKnife();
  ASSERT_TRUE(knife.createESIndex(db.name(), MetadataSwissKnife::ProjectIndex, false));
  // This is the stored value that isESProjectIndexMappingValid is meant to compare with the
  // document's ETag, so it has to be the exact revision of the document that was merged.
  EXPECT_EQ(RiverRevision(db.name()), document.value<std::string>("_rev", ""));
  Map mappings;
  ASSERT_TRUE(EsRequest("GET", {db.name(), "_mapping"}, "", 200, &mappings));
  // "dynamic" and "type" come from the template, and "properties" with "mass" from the document,
  // so the comparison shows both halves of the merge on the server.
  EXPECT_EQ(mappings.getValuePath((db.name() + "/mappings/morvantadocument/properties/metadata").c_str(),
                                  vk::vkVariant()),
            vk::vkVariant(Map{{"dynamic", true},
                              {"type", "object"},
                              {"properties", Map{{"mass", Map{{"type", "double"}}}}}}));
}

TEST(MetadataSwissKnifeEsCreateIndex, AnAssetIndexAlwaysHasADefaultRevisionAndRecreateStartsAfresh) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  ScratchDatabase db("cri_asset");
  ASSERT_TRUE(db.created());
  ScratchIndex index(db.name());
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  // An asset index takes no part in the merge of project mappings, so it goes straight to the
  // default mapping.
  ASSERT_TRUE(knife.createESIndex(db.name(), MetadataSwissKnife::AssetIndex, false));
  EXPECT_TRUE(HasPrefix(log.texts(vk::vkLogDebug), "Index " + db.name() + " created with default mapping"));
  const std::string first = RiverRevision(db.name());
  // The number 8 is the length of "default-". What follows the prefix is not fixed, so only the
  // beginning is compared.
  EXPECT_EQ(first.compare(0, 8, "default-"), 0) << first;
  EXPECT_TRUE(knife.isESIndexExists(db.name(), nullptr, MetadataSwissKnife::AssetIndex));

  ASSERT_TRUE(knife.createESIndex(db.name(), MetadataSwissKnife::AssetIndex, true));
  const std::string second = RiverRevision(db.name());
  EXPECT_EQ(second.compare(0, 8, "default-"), 0) << second;
  // Each creation with the default mapping makes a new revision. Equal texts would mean that the
  // old river had been kept.
  EXPECT_NE(first, second);
  vk::vkVariant::vkVariantListImpl writes = EsRequestLog("*" + db.name() + "*");
  std::vector<std::string> order;
  for (const vk::vkVariant& entry : writes) {
    const std::string method = entry.asMap().value<std::string>("method", "");
    // Keeps only the requests that change something. How many HEAD and GET requests lie between
    // them depends on the waiting.
    if (method == "PUT" || method == "DELETE") order.push_back(method + " " + entry.asMap().value<std::string>("path", ""));
  }
  const std::string i = "/" + db.name();
  // The river is made after the index it fills and deleted before it. The first two entries belong
  // to the first call and the other four to the call with recreate set.
  EXPECT_EQ(order, (std::vector<std::string>{"PUT " + i, "PUT /_river" + i + "/_meta", "DELETE /_river" + i,
                                             "DELETE " + i, "PUT " + i, "PUT /_river" + i + "/_meta"}));
}

TEST(MetadataSwissKnifeEsCreateIndex, AnUnsupportedTypeSendsNothing) {
  ZQ_NEED_ES();
  const std::string name = zqtest::UniqueName("cri_type");
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  // recreate is true here, so an existing index would be deleted first. The type is checked before
  // that, and an unsupported one costs nothing.
  EXPECT_FALSE(knife.createESIndex(name, MetadataSwissKnife::IndexType(3), true));
  EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Unsupported index type 3"});
  EXPECT_TRUE(EsRequestLog("*" + name + "*").empty());
}

TEST(MetadataSwissKnifeEsCreateIndex, ACustomizationThatFailsFallsBackToTheTemplate) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  MetadataSwissKnife knife = EsKnife();
  {
    ScratchDatabase db("cri_badver");
    ScratchIndex index(db.name());
    ASSERT_TRUE(PutDocument(db.name(), IndexMappingId(), R"({"version":"4.0","metadatamapping":{}})"));
    zqtest::CapturingLog log;
    ASSERT_TRUE(knife.createESIndex(db.name(), MetadataSwissKnife::ProjectIndex, false));
    // Two lines for one cause: customizeProjectMapping tells what is wrong with the document, and
    // createESIndex adds that it goes on without it.
    EXPECT_EQ(log.texts(vk::vkLogWarning),
              (std::vector<std::string>{"Version of " + IndexMappingId() + " is invalid " + db.name(),
                                        "Fail to customize index mapping of project " + db.name()}));
    // A "default-" revision cannot equal the ETag of the document, so the validity check will
    // report this index as out of date.
    EXPECT_EQ(RiverRevision(db.name()).compare(0, 8, "default-"), 0);
  }
  {
    ScratchDatabase db("cri_refused");
    ScratchIndex index(db.name());
    // With "times" at 1 only the first PUT is refused. The attempt with the customized mapping
    // meets it, and the second attempt, with the default mapping, gets through.
    EsFault fault(R"({"method":"PUT","path":)" + Quoted("/" + db.name()) + R"(,"status":400,"times":1})");
    zqtest::CapturingLog log;
    ASSERT_TRUE(knife.createESIndex(db.name(), MetadataSwissKnife::ProjectIndex, false));
    // The line goes on with the complete mapping, so only its beginning is compared.
    EXPECT_TRUE(HasPrefix(log.texts(vk::vkLogWarning),
                          "Fail to create ES index '" + db.name() + "' with customized mapping {\"_default_\":"));
    EXPECT_TRUE(HasPrefix(log.texts(vk::vkLogDebug), "Index " + db.name() + " created with default mapping"));
    EXPECT_EQ(RiverRevision(db.name()).compare(0, 8, "default-"), 0);
    EXPECT_TRUE(knife.isESIndexExists(db.name(), nullptr, MetadataSwissKnife::ProjectIndex));
  }
}

// The roll-back removes the river and the index of that name, even an index that was
// there before the call.
TEST(MetadataSwissKnifeEsCreateIndex, AFailureRollsBackTheIndexAndRiverOfThatName) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  MetadataSwissKnife knife = EsKnife();
  {
    ScratchIndex index(zqtest::UniqueName("cri_nodb"));
    zqtest::CapturingLog log;
    // There is no CouchDB database of this name. The index is created first, then addRiver finds
    // no source to read from, and the roll-back has to remove the index again.
    EXPECT_FALSE(knife.createESIndex(index.name(), MetadataSwissKnife::ProjectIndex, false));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              (std::vector<std::string>{"MetadataSwissKnife::addRiver, source database does not exist " + index.name(),
                                        "Fail to create ES river '" + index.name() + "'"}));
    EXPECT_FALSE(Exists({index.name()}));
  }
  {
    ScratchDatabase db("cri_unversioned");
    ScratchIndex index(db.name());
    // An index without a version is there before the call. addIndex refuses it whichever mapping
    // is offered, so the default mapping fails as well and the roll-back starts.
    ASSERT_TRUE(EsRequest("PUT", {db.name()}));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.createESIndex(db.name(), MetadataSwissKnife::ProjectIndex, false));
    EXPECT_TRUE(HasPrefix(log.texts(vk::vkLogWarning),
                          "Fail to create ES index '" + db.name() + "' with default mapping {\"_default_\":"));
    // Gone although this call did not create it, because the roll-back goes by the name. A caller
    // must not expect a foreign index of the same name to survive a failed creation.
    EXPECT_FALSE(Exists({db.name()}));
  }
  {
    ScratchDatabase db("cri_broken");
    ScratchIndex index(db.name());
    // Lets the server accept the river and then report it as broken. addRiver passes the reason on
    // in its log line and fails, after which both the river and the index have to go.
    EsKnob knob(R"({"name":)" + Quoted(db.name()) + R"(,"river_error":"forced breakage"})");
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.createESIndex(db.name(), MetadataSwissKnife::AssetIndex, false));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              (std::vector<std::string>{"MetadataSwissKnife::addRiver, river is broken : " + db.name() + " forced breakage",
                                        "Fail to create ES river '" + db.name() + "'"}));
    EXPECT_FALSE(Exists({db.name()}));
    EXPECT_FALSE(Exists({"_river", db.name()}));
  }
}

}  // namespace
