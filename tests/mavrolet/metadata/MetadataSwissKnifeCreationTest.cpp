// Project and asset databases created whole on the CouchDB-compatible test server
// (and, for an asset database, its index and river on the Elasticsearch one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/CapturingLog.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "mavrolet/metadata/ProjectDocumentPrefix.h"
#include "MetadataTestSupport.h"
#include "vksystem/vkSystemUtils.h"

namespace {

using namespace metadatatest;
using zq::deployment::MetadataSwissKnife;
using Map = vk::vkVariant::vkVariantMapImpl;
using List = vk::vkVariant::vkVariantListImpl;

// Creates project and asset databases through MetadataSwissKnife and compares what the test
// servers then hold with what was requested and logged. Requests() turns the server's request log
// into one ordered list, from which the tests read the number of writes, their order and a closing
// deletion, while CapturingLog supplies the lines written meanwhile. NewDatabase holds a name that
// the tested call has to create itself; ScratchDatabase serves where the database must already be
// there. Failure tests set up a Fault or EsFault before the call, so that one step is refused, and
// then check what the roll-back leaves behind.
std::string ProjectId(const char* kind) { return std::string(zq::deployment::kProjectDocumentPrefix) + ":" + kind; }

// A database name of the test's own that the code under test creates; deleted at the end.
class NewDatabase {
 public:
  // Picks the name and sends nothing: createProjectDb and createAssetDb return false when a
  // database of that name is already there.
  explicit NewDatabase(const std::string& prefix) : mName(zqtest::UniqueName(prefix)) {}
  // Runs as well when a failed ASSERT returns early from the test body. The result is not looked
  // at, since after a failed creation the database has already been taken away by the code under
  // test.
  ~NewDatabase() { Knife().deleteCouchDb(mName); }
  const std::string& name() const { return mName; }

 private:
  std::string mName;
};

// The requests on the database and its documents, in the order they came, as
// "METHOD path".
std::vector<std::string> Requests(const std::string& database) {
  // The sequence number stands first in the pair, so the default pair comparison sorts by it and
  // looks at the text only for equal numbers.
  std::vector<std::pair<int64_t, std::string>> entries;
  for (const std::string& glob : {"/" + database, "/" + database + "/*"}) {
    for (const vk::vkVariant& entry : RequestLog(glob)) {
      const Map& fields = entry.asMap();
      entries.emplace_back(fields.getValuePath("seq", vk::vkVariant()).toInteger(),
                           fields.value<std::string>("method", "") + " " + fields.value<std::string>("path", ""));
    }
  }
  // The entries of the second glob were appended behind those of the first. Without this sort the
  // last element would be the last document request and not the latest request of all.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> requests;
  for (const auto& entry : entries) requests.push_back(entry.second);
  return requests;
}

// Counts the entries that begin with "PUT ", blank included. A count equal to requests.size()
// shows that nothing was sent but writes.
size_t Puts(const std::vector<std::string>& requests) {
  size_t puts = 0;
  for (const std::string& request : requests) puts += request.compare(0, 4, "PUT ") == 0;
  return puts;
}

// Looks up "admins/roles" or "members/roles". A missing path gives an empty variant, which differs
// from the expected list, so the comparison fails without a separate check.
vk::vkVariant Roles(const Map& security, const char* part) {
  return security.getValuePath((std::string(part) + "/roles").c_str(), vk::vkVariant());
}

// The four PUTs of a proxy are the database, "_security", "_design/global" and the project status,
// all read back below. A generator sends four more, of which the index mapping is the one checked
// here.
TEST(MetadataSwissKnifeCreation, ProjectDatabasesOfAProxyAndOfAGenerator) {
  ZQ_NEED_COUCH();
  for (const bool generator : {false, true}) {
    SCOPED_TRACE(generator ? "generator" : "proxy");
    NewDatabase db("prjdb");
    zqtest::CapturingLog log;
    MetadataSwissKnife knife = Knife();
    ASSERT_TRUE(knife.createProjectDb(db.name(), generator));
    // Taken before the first GetDocument, whose GET would go into the same log and upset both the
    // count and the rule that only PUTs were sent.
    const std::vector<std::string> requests = Requests(db.name());
    EXPECT_EQ(requests.size(), generator ? 8u : 4u);
    EXPECT_EQ(Puts(requests), requests.size());
    EXPECT_EQ(log.texts(vk::vkLogDebug),
              std::vector<std::string>{std::string("Create ") + (generator ? "Generator " : "Proxy ") +
                                       "project couchdb '" + db.name() + "'"});

    Map security;
    ASSERT_TRUE(GetDocument(db.name(), "_security", security));
    // The roles follow from the database name: a database "prjdb1" gets "prjdb1_admin" for its
    // admins and "prjdb1" for its members.
    EXPECT_EQ(Roles(security, "admins"), vk::vkVariant(List{db.name() + "_admin"}));
    EXPECT_EQ(Roles(security, "members"), vk::vkVariant(List{db.name()}));
    Map status;
    ASSERT_TRUE(GetDocument(db.name(), ProjectId("projectstatus"), status));
    EXPECT_EQ(status.value<std::string>("version", ""), "5.0");
    // The count depends on the machine that runs the test, so it is asked for again here and not
    // written as a constant.
    EXPECT_EQ(status.getValuePath("buildparameters/workercount", vk::vkVariant()),
              vk::vkVariant(int64_t(vk::vkSystemUtils::GetIdealThreadCount())));
    Map design;
    EXPECT_TRUE(GetDocument(db.name(), "_design/global", design));
    Map indexMapping;
    // The result of the read is itself the check: the document has to be there for a generator and
    // missing for a proxy.
    EXPECT_EQ(GetDocument(db.name(), ProjectId("indexmapping"), indexMapping), generator);
    if (generator) {
      EXPECT_EQ(indexMapping.value<std::string>("version", ""), "5.0");
    }
  }
}

// The document "kept" marks the database as the old one. That it can still be read shows that the
// failed call deleted nothing, and the missing design document shows that the call did not go on
// to fill a database it had not created.
TEST(MetadataSwissKnifeCreation, AnExistingProjectDatabaseIsLeftAsItWas) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("prjdb_there");
  ASSERT_TRUE(PutDocument(db.name(), "kept", R"({"a":1})"));
  zqtest::CapturingLog log;
  MetadataSwissKnife knife = Knife();
  EXPECT_FALSE(knife.createProjectDb(db.name(), true));
  EXPECT_EQ(log.texts(vk::vkLogDebug),
            std::vector<std::string>{"Fail to create Generator project couchdb '" + db.name() + "'"});
  Map kept;
  EXPECT_TRUE(GetDocument(db.name(), "kept", kept));
  Map design;
  EXPECT_FALSE(GetDocument(db.name(), "_design/global", design));
}

// A proxy that succeeds sends four PUTs. With "_security" refused there are three, the one for the
// database included, so the remaining document is not tried and the DELETE follows directly.
TEST(MetadataSwissKnifeCreation, AFailingDocumentTakesTheDatabaseAwayAfterTheOutcomeLine) {
  ZQ_NEED_COUCH();
  NewDatabase db("prjdb_fail");
  // The two fields of this body come back in the expected log line as "injected: forced", after
  // the status and before the raw body.
  Fault fault(AnswerSpec("/" + db.name() + "/_security", 500, R"({"error":"injected","reason":"forced"})", "PUT"));
  zqtest::CapturingLog log;
  MetadataSwissKnife knife = Knife();
  EXPECT_FALSE(knife.createProjectDb(db.name(), false));
  // Nothing after the refused security object but the deletion.
  const std::vector<std::string> requests = Requests(db.name());
  // Uses the list taken above, before isCouchDbExists asks the server about the same database and
  // adds a later entry to its log.
  EXPECT_EQ(requests.back(), "DELETE /" + db.name());
  EXPECT_EQ(Puts(requests), 3u);
  EXPECT_FALSE(knife.isCouchDbExists(db.name()));
  // entries() is read in place of texts(level) because the order across levels matters here: the
  // refusal, then the outcome, then the deletion.
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) lines.push_back(entry.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "initializeDocument (_security) error 500 injected: forced {\"error\":\"injected\","
                       "\"reason\":\"forced\"}\n",
                       "Fail to create Proxy project couchdb '" + db.name() + "'",
                       "Couchdb '" + db.name() + "' was deleted"}));
}

// Follows the numbered markers through three situations: a template that cannot be read, fewer
// arguments than markers and more arguments than markers.
TEST(MetadataSwissKnifeCreation, InitializeDocumentFillsTheMarkersItHasArgumentsFor) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("initdoc");
  MetadataSwissKnife knife = Knife();
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.initializeDocument(db.name(), "d", ":/couchdb/template/none.json", {}));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{"Internal error: missing resource :/couchdb/template/none.json"});
    // The glob covers paths below the database name only, so the request that created the scratch
    // database does not count. Empty means that the missing template was noticed before anything
    // was sent.
    EXPECT_TRUE(RequestLog("/" + db.name() + "/*").empty());
  }
  const std::string path = testing::TempDir() + zqtest::UniqueName("template") + ".json";
  // The stream is a temporary that is destroyed at the end of this statement, which writes out and
  // closes the file before initializeDocument opens it.
  std::ofstream(path) << R"({"a":"%1","b":"%2","c":"%3%1"})";
  // With the single argument "x%2", "%1" becomes "x%2" while "%2" and "%3" stay as they are, so
  // "%3%1" ends as "%3x%2".
  ASSERT_TRUE(knife.initializeDocument(db.name(), "few", path, {"x%2"}));
  ASSERT_TRUE(knife.initializeDocument(db.name(), "many", path, {"1", "2", "3", "4"}));
  std::remove(path.c_str());
  Map few;
  Map many;
  ASSERT_TRUE(GetDocument(db.name(), "few", few));
  ASSERT_TRUE(GetDocument(db.name(), "many", many));
  EXPECT_EQ(few.value<std::string>("a", ""), "x%2");
  EXPECT_EQ(few.value<std::string>("b", ""), "%2");
  EXPECT_EQ(few.value<std::string>("c", ""), "%3x%2");
  // The template text "%3%1" takes the third argument and then the first, which gives "31". The
  // fourth argument has no marker and is dropped without an error.
  EXPECT_EQ(many.value<std::string>("c", ""), "31");
}

TEST(MetadataSwissKnifeCreation, AnAssetDatabaseEndsWithARiverThatIndexesLaterDocuments) {
  ZQ_NEED_COUCH();
  ZQ_NEED_ES();
  // Has to be in place before the creation starts, since waits on the layer clock then pass 20
  // times faster in real time.
  ClockScale fast(20);
  NewDatabase db("assetdb");
  // Declared after the database object and therefore destroyed before it.
  ScratchIndex index(db.name());
  // A role that would break the security object if it went in as it is.
  const std::string role = "team \"%1\" \\ x";
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.createAssetDb(db.name(), role));
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
  EXPECT_TRUE(log.texts(vk::vkLogWarning).empty());

  const std::vector<std::string> requests = Requests(db.name());
  // ASSERT and not EXPECT, because begin() + 3 below would run past the end of a shorter list.
  // Only the first three requests have a fixed place in the check.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 3),
            (std::vector<std::string>{"PUT /" + db.name(), "PUT /" + db.name() + "/_security",
                                      "PUT /" + db.name() + "/_design/global"}));
  Map security;
  ASSERT_TRUE(GetDocument(db.name(), "_security", security));
  // Here the roles come from the role argument and not from the database name. Reading back the
  // same text shows that the quotes and the backslash were escaped for JSON and that "%1" was not
  // taken for a marker.
  EXPECT_EQ(Roles(security, "admins"), vk::vkVariant(List{role + "_admin"}));
  EXPECT_EQ(Roles(security, "members"), vk::vkVariant(List{role}));
  EXPECT_TRUE(knife.isESIndexExists(db.name(), nullptr, MetadataSwissKnife::AssetIndex));

  ASSERT_TRUE(PutDocument(db.name(), "c1", R"({"type":"container","name":"first"})"));
  // Not a container, so the river has to pass over it. The query below asks for its id as well,
  // which makes a total of 2 and not 3 the sign that it was left out.
  ASSERT_TRUE(PutDocument(db.name(), "other", R"({"type":"note"})"));
  ASSERT_TRUE(PutDocument(db.name(), "c2", R"({"type":"container","name":"second"})"));
  Map answer;
  const std::string query = R"({"query":{"ids":{"values":["c1","c2","other"]}},"_source":"name","size":3})";
  // The river indexes some time after the PUT has returned, so the search is repeated until both
  // are found. The lambda fills answer by reference, and the last answer is the one examined
  // below.
  ASSERT_TRUE(WaitFor([&] {
    return EsRequest("POST", {db.name(), "_search"}, query, 200, &answer) &&
           answer.getValuePath("hits/total", vk::vkVariant()).toInteger() == 2;
  })) << "the river did not index the later containers";
  const List hits = answer.getValuePath("hits/hits", vk::vkVariant(List())).asList();
  ASSERT_EQ(hits.size(), 2u);
  // A total of 2 could also come from one container and the note, so the hits are identified one
  // by one.
  EXPECT_EQ(hits[0].asMap().value<std::string>("_id", ""), "c1");
  EXPECT_EQ(hits[0].asMap().value<std::string>("_type", ""), "container");
  EXPECT_EQ(hits[1].asMap().getValuePath("_source/name", vk::vkVariant()), vk::vkVariant("second"));
}

// The database is made before the index, so a refused index leaves a database to be undone. The
// roll-back also sends a DELETE for the river of that name.
TEST(MetadataSwissKnifeCreation, AnAssetDatabaseWhoseIndexFailsIsTakenAway) {
  ZQ_NEED_COUCH();
  ZQ_NEED_ES();
  ClockScale fast(20);
  NewDatabase db("assetdb_fail");
  ScratchIndex index(db.name());
  EsFault fault(AnswerSpec("/" + db.name(), 400, R"({"error":"forced","status":400})", "PUT"));
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  EXPECT_FALSE(knife.createAssetDb(db.name(), "team"));
  EXPECT_FALSE(knife.isCouchDbExists(db.name()));
  EXPECT_FALSE(EsRequestLog("/_river/" + db.name(), "DELETE").empty());
  EXPECT_EQ(log.texts(vk::vkLogWarning).size(), 1u);
  // A failed creation of the database itself deletes nothing.
  ScratchDatabase there("assetdb_there");
  EXPECT_FALSE(knife.createAssetDb(there.name(), "team"));
  EXPECT_TRUE(knife.isCouchDbExists(there.name()));
  // The first half of the test shows that a roll-back sends this DELETE. Its absence here means
  // that no roll-back ran for a database the call had not made.
  EXPECT_TRUE(EsRequestLog("/_river/" + there.name(), "DELETE").empty());
}

}  // namespace
