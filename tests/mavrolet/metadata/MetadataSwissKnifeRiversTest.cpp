// Elasticsearch rivers, declared on the Elasticsearch test server for databases of
// the CouchDB-compatible one. The river's status polls run on the layer clock,
// scaled; the server's delays are real time in proportion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "MetadataTestSupport.h"

namespace {

using namespace metadatatest;
using zq::deployment::MetadataSwissKnife;
using Map = vk::vkVariant::vkVariantMapImpl;

// Sent as the "error" value of faked answers. It has to reach the log only where the answer has a
// body that can carry it.
const std::string kInjected = "InjectedException[forced by the test]";

// Reads the stored river document back over HTTP and unwraps "_source". The request's own result
// is ignored: without a "_source" the map is empty, and the callers' comparisons then fail.
Map RiverMeta(const std::string& river) {
  Map answer;
  EsRequest("GET", {"_river", river, "_meta"}, "", 200, &answer);
  return answer.getValuePath("_source", vk::vkVariant(Map())).asMap();
}

// Counts the polls from the server's request log, so the tests measure what addRiver really sent.
size_t StatusReads(const std::string& river) { return EsRequestLog("/_river/" + river + "/_status", "GET").size(); }

TEST(MetadataSwissKnifeEsRivers, TheRiverDocumentCarriesTheCouchDbAddressAndEscapedValues) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  const vk::couch::CouchConnectionParameters couchDb = Server();
  MetadataSwissKnife knife = EsKnife();
  struct Case {
    MetadataSwissKnife::IndexType type;
    const char* version;
    const char* script;
  };
  // The scripts are only beginnings, which is why the second one stops inside an open parenthesis;
  // the check below compares just that many characters.
  const Case cases[] = {{MetadataSwissKnife::ProjectIndex, "5.0", "ctx._type = 'morvantadocument';"},
                        {MetadataSwissKnife::AssetIndex, "2.0", "ctx.ignore = !(ctx.doc.type == 'container'"}};
  // A revision that would rewrite the document if it were placed as it is, or
  // scanned again for markers.
  const std::string hostile = "1-x\",\"db\":\"other\",\"x\":\"%6\\";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Both cases need a river that is not there yet. An existing one would be accepted unchanged,
    // and the values of the second case would never be written.
    ScratchDatabase db("river");
    ASSERT_TRUE(db.created());
    ScratchIndex index(db.name());
    zqtest::CapturingLog log;
    // Pasted in raw, the quote after 1-x would end the revision and add a second "db" key naming
    // "other", while the final backslash would escape the closing quote. Escaped properly, the
    // whole text comes back as one value.
    ASSERT_TRUE(knife.addRiver(db.name(), c.type, hostile));

    const Map meta = RiverMeta(db.name());
    const Map expectedCouchDb{{"protocol", couchDb.getScheme()},
                              {"host", couchDb.getHost()},
                              {"port", int64_t(couchDb.getPort())},
                              {"user", couchDb.getUserName()},
                              {"password", couchDb.getPassword()},
                              {"db", db.name()},
                              {"filter", vk::vkVariant()},
                              {"script_type", "js"},
                              {"projectversion", c.version},
                              {"mappingrevision", hostile}};
    Map couchDbPart = meta.getValuePath("couchdb", vk::vkVariant(Map())).asMap();
    const std::string script = couchDbPart.value<std::string>("script", "");
    EXPECT_EQ(script.compare(0, std::string(c.script).size(), c.script), 0) << script;
    // The script is checked by its beginning only, so it leaves the map before the comparison.
    // What remains must match exactly: a missing or additional key fails, and "filter" must be
    // present as null.
    couchDbPart.erase("script");
    EXPECT_EQ(vk::vkVariant(couchDbPart), vk::vkVariant(expectedCouchDb));
    EXPECT_EQ(meta.getValuePath("index/index", vk::vkVariant()), vk::vkVariant(db.name()));
    EXPECT_EQ(meta.value<std::string>("type", ""), "couchdb");

    const vk::Url displayed = EsServer().toUrl(std::vector<std::string>{"_river", db.name(), "_meta"});
    EXPECT_EQ(log.texts(vk::vkLogDebug), std::vector<std::string>{"Create es river " + displayed.toDisplayableUrl()});
    // LogHolds searches the captured lines of every level. Both passwords must be non-empty here,
    // because an empty text is found in any line.
    EXPECT_FALSE(LogHolds(log, EsServer().getPassword()));
    EXPECT_FALSE(LogHolds(log, couchDb.getPassword()));
  }
}

TEST(MetadataSwissKnifeEsRivers, AnExistingRiverIsAcceptedAsItIs) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ScratchDatabase db("river_there");
  ScratchIndex index(db.name());
  // The river is declared beforehand with a revision other than the one addRiver gets, so an
  // overwrite would show as "2-b".
  ASSERT_TRUE(EsRequest("PUT", {"_river", db.name(), "_meta"}, R"({"type":"none","couchdb":{"mappingrevision":"1-a"}})",
                        201));
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  EXPECT_TRUE(knife.addRiver(db.name(), MetadataSwissKnife::ProjectIndex, "2-b"));
  // The single PUT is the test's own. addRiver sends none, and it does not poll the status of a
  // river it found already declared.
  EXPECT_EQ(EsRequestLog("/_river/" + db.name() + "/_meta", "PUT").size(), 1u);
  EXPECT_EQ(StatusReads(db.name()), 0u);
  EXPECT_EQ(RiverMeta(db.name()).getValuePath("couchdb/mappingrevision", vk::vkVariant()), vk::vkVariant("1-a"));
  EXPECT_TRUE(log.entries().empty());
}

// Each case must return before the status polling starts, so the clock is left unscaled; the count
// at the end confirms that no status was read.
TEST(MetadataSwissKnifeEsRivers, FailuresBeforeTheWait) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  MetadataSwissKnife knife = EsKnife();
  const std::string prefix = "MetadataSwissKnife::addRiver, ";
  {
    const std::string missing = zqtest::UniqueName("river_nodb");
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.addRiver(missing, MetadataSwissKnife::ProjectIndex, ""));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{prefix + "source database does not exist " + missing});
    // The wildcard covers both "_meta" and "_status": the source database is checked before
    // anything is asked about the river.
    EXPECT_TRUE(EsRequestLog("/_river/" + missing + "*").empty());
  }
  // The remaining cases share this database. That works because each one fails before a river is
  // stored, so the next starts from the same state.
  ScratchDatabase db("river_fail");
  ScratchIndex index(db.name());
  const std::string meta = "/_river/" + db.name() + "/_meta";
  {
    // An answer to HEAD has no body, so the injected text cannot arrive and the expected line ends
    // with the plain HTTP status instead.
    EsFault fault(AnswerSpec(meta, 500, "{\"error\":" + Quoted(kInjected) + "}", "HEAD"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.addRiver(db.name(), MetadataSwissKnife::ProjectIndex, ""));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{prefix + "http error while checking river " + db.name() + " 500 HTTP status 500 "});
  }
  {
    zqtest::CapturingLog log;
    // A type value that addRiver refuses without logging; the caller learns of it only through the
    // false result.
    EXPECT_FALSE(knife.addRiver(db.name(), MetadataSwissKnife::IndexType(3), ""));
    EXPECT_TRUE(log.entries().empty());
  }
  {
    // Here the HEAD check goes through to the server and only the PUT is faked. Its answer has a
    // body, so the "error" text ends up in the log line.
    EsFault fault(AnswerSpec(meta, 400, "{\"error\":" + Quoted(kInjected) + ",\"status\":400}", "PUT"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.addRiver(db.name(), MetadataSwissKnife::ProjectIndex, ""));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{prefix + "fail to create river " + db.name() + " " + kInjected + " "});
  }
  {
    // A server that cannot be reached: the connection's own reason ends the line.
    MetadataSwissKnife unreachable = EsKnife(Server(), vk::elasticsearch::ESConnectionParameters("http://127.0.0.1:1"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(unreachable.addRiver(db.name(), MetadataSwissKnife::ProjectIndex, ""));
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    // The 0 stands where the HTTP status would be, as no answer came. The text after it depends on
    // the connection, so only the beginning is compared.
    const std::string head = prefix + "http error while checking river " + db.name() + " 0 ";
    EXPECT_EQ(critical[0].compare(0, head.size(), head), 0) << critical[0];
    // The line closes with a space after the reason. With an empty reason it would be exactly one
    // character longer than the head, so anything beyond that proves a reason was logged.
    EXPECT_GT(critical[0].size(), head.size() + 1);
  }
  EXPECT_EQ(StatusReads(db.name()), 0u);
}

TEST(MetadataSwissKnifeEsRivers, AStatusTenSecondsLateIsFoundAtTheFifthOrSixthRead) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(10);  // 2000 ms polls: 200 ms of real time
  ScratchDatabase db("river_late");
  ScratchIndex index(db.name());
  // The delay is real time: 1000 ms at scale 10 are 10000 ms on the layer clock, or five polls of
  // 2000 ms. The sixth read is allowed for a poll that falls just before the status appears.
  EsKnob knob(R"({"name":)" + Quoted(db.name()) + R"(,"river_status_delay_ms":1000})");
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.addRiver(db.name(), MetadataSwissKnife::ProjectIndex, "1-a"));
  const size_t reads = StatusReads(db.name());
  EXPECT_GE(reads, 5u);
  EXPECT_LE(reads, 6u);
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
}

TEST(MetadataSwissKnifeEsRivers, NoStatusWithinThirtySecondsIsATimeOut) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(50);  // 30000 ms: 600 ms of real time
  ScratchDatabase db("river_timeout");
  ScratchIndex index(db.name());
  // 600000 ms of real delay is far beyond the 600 ms the wait lasts, so the status cannot appear
  // in time.
  EsKnob knob(R"({"name":)" + Quoted(db.name()) + R"(,"river_status_delay_ms":600000})");
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  EXPECT_FALSE(knife.addRiver(db.name(), MetadataSwissKnife::ProjectIndex, "1-a"));
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"MetadataSwissKnife::addRiver, timeout while waiting for river creation " +
                                     db.name()});
  // One read every 2000 ms, the last one after at most 32000 ms.
  const size_t reads = StatusReads(db.name());
  // 32000 / 2000 gives the upper bound of 16. The lower one is loose because request time is
  // scaled too: 10 ms spent on a request use up 500 ms of the layer clock.
  EXPECT_GE(reads, 2u);
  EXPECT_LE(reads, 16u);
}

TEST(MetadataSwissKnifeEsRivers, ABrokenRiverFailsAndStaysDeclared) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  ScratchDatabase db("river_broken");
  ScratchIndex index(db.name());
  EsKnob knob(R"({"name":)" + Quoted(db.name()) + R"(,"river_error":"CreationException[no plugin]"})");
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  EXPECT_FALSE(knife.addRiver(db.name(), MetadataSwissKnife::AssetIndex, "default-x"));
  // The exact comparison also shows that the error ends the wait at once, since a timeout would
  // log a different line.
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"MetadataSwissKnife::addRiver, river is broken : " + db.name() +
                                     " CreationException[no plugin]"});
  // The failed river is not removed. A later addRiver for this database would therefore find it
  // and accept it as an existing one.
  EXPECT_TRUE(EsRequest("HEAD", {"_river", db.name(), "_meta"}, "", 200));
}

// The river holds the CouchDB credentials; an error that quotes its source address
// must not bring the password into the log.
TEST(MetadataSwissKnifeEsRivers, ABrokenRiversErrorIsLoggedMasked) {
  ZQ_NEED_ES();
  ZQ_NEED_COUCH();
  ClockScale fast(20);
  ScratchDatabase db("river_leak");
  ScratchIndex index(db.name());
  const std::string source = Server().toDatabaseUrl(db.name()).toEncodedUrl();
  const std::string password = Server().getPassword();
  // With an empty password, find below would return 0 and the mask would land at the front of the
  // address.
  ASSERT_FALSE(password.empty());
  EsKnob knob(R"({"name":)" + Quoted(db.name()) + R"(,"river_error":)" + Quoted("unauthorized at " + source) + "}");
  MetadataSwissKnife knife = EsKnife();
  zqtest::CapturingLog log;
  EXPECT_FALSE(knife.addRiver(db.name(), MetadataSwissKnife::ProjectIndex, "1-a"));
  std::string masked = source;
  // Only the password is masked; the rest of the address stays readable. The password must appear
  // in the encoded URL unchanged, because replace throws when find returns npos.
  masked.replace(masked.find(password), password.size(), "*****");
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"MetadataSwissKnife::addRiver, river is broken : " + db.name() +
                                     " unauthorized at " + masked});
}

}  // namespace
