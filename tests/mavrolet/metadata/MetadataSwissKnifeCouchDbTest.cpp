// CouchDB databases and documents, against the CouchDB-compatible test server.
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

const std::string kInjectedError = "injected: forced by the test";
const std::string kInjectedAnswer = "{\"error\":\"injected\",\"reason\":\"forced by the test\"}\n";

std::vector<std::string> Texts(const zqtest::CapturingLog& log, vk::vkLogType level, const std::string& category) {
  std::vector<std::string> texts;
  for (const auto& entry : log.entries()) {
    if (entry.level == level && entry.category == category) texts.push_back(entry.text);
  }
  return texts;
}

// True when `text` is `head`, a decimal number and "ms".
bool IsTimedLine(const std::string& text, const std::string& head) {
  if (text.size() <= head.size() + 2 || text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - 2, 2, "ms") != 0) return false;
  const std::string digits = text.substr(head.size(), text.size() - head.size() - 2);
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST(MetadataSwissKnifeNames, AssetDbNameAndRequiredDocuments) {
  EXPECT_EQ(MetadataSwissKnife::ComputeAssetDbName("tools"), "tools_assets");
  EXPECT_EQ(MetadataSwissKnife::ComputeAssetDbName(""), "_assets");

  std::vector<std::string> list{"x", "y"};
  MetadataSwissKnife::GetRequiredCouchDocuments(list);
  const std::string prefix = zq::deployment::kProjectDocumentPrefix;
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y", "_security", "_design/global", prefix + ":projectstatus",
                                            prefix + ":defaultsettings", prefix + ":scripts",
                                            prefix + ":converterscripts", prefix + ":indexmapping",
                                            prefix + ":effectivities"}));
}

TEST(MetadataSwissKnifeCouchDb, CreateEmptyDbRefusesInvalidNamesWithoutSending) {
  ZQ_NEED_COUCH();
  const std::string base = zqtest::UniqueName("mdb");
  for (const std::string& name : {base + "A", base + "\n", base + ".x", base + " x", "1" + base, "_" + base}) {
    zqtest::CapturingLog log;
    MetadataSwissKnife knife = Knife();
    EXPECT_FALSE(knife.createEmptyDb(name));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Invalid database name " + name});
  }
  EXPECT_TRUE(RequestLog("*" + base + "*").empty());
}

TEST(MetadataSwissKnifeCouchDb, CreateEmptyDbCreatesOnceAndLeavesAnExistingDatabaseAlone) {
  ZQ_NEED_COUCH();
  // "/" is allowed in names and must reach the server as part of the one name.
  const std::string name = zqtest::UniqueName("mdb") + "/sub_$()+-";
  MetadataSwissKnife knife = Knife();
  {
    zqtest::CapturingLog log;
    ASSERT_TRUE(knife.createEmptyDb(name));
    EXPECT_TRUE(log.entries().empty());
  }
  EXPECT_TRUE(knife.isCouchDbExists(name));
  ASSERT_TRUE(PutDocument(name, "kept", "{\"a\":1}"));
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.createEmptyDb(name));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{
                  "createEmptyDB error 412 file_exists: The database could not be created. "
                  "{\"error\":\"file_exists\",\"reason\":\"The database could not be created.\"}\n"});
  }
  EXPECT_TRUE(knife.checkDocument(name, "kept", nullptr));
  std::vector<std::string> names;
  ASSERT_TRUE(knife.getAllCouchDbs(names, true));
  EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
  EXPECT_TRUE(knife.deleteCouchDb(name));
}

TEST(MetadataSwissKnifeCouchDb, CreateEmptyDbReportsRefusalsAndLostConnections) {
  ZQ_NEED_COUCH();
  const std::string name = zqtest::UniqueName("mdb");
  MetadataSwissKnife knife = Knife();
  {
    Fault fault(AnswerSpec("/" + name, 500, "{\"error\":\"injected\",\"reason\":\"forced by the test\"}", "PUT"));
    ASSERT_TRUE(fault.active());
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.createEmptyDb(name));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{"createEmptyDB error 500 " + kInjectedError + " " + kInjectedAnswer});
  }
  {
    Fault fault(DropSpec("/" + name, "PUT"));
    ASSERT_TRUE(fault.active());
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.createEmptyDb(name));
    std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("createEmptyDB error 0 ", 0), 0u) << critical[0];
  }
  {
    // The answer text is logged as well as the error text: neither may carry a
    // password that the server quotes.
    Fault fault(AnswerSpec("/" + name, 400, "{\"note\":\"see http://admin:s3cret@192.0.2.1/\"}", "PUT"));
    ASSERT_TRUE(fault.active());
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.createEmptyDb(name));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{
                  "createEmptyDB error 400 HTTP status 400 {\"note\":\"see http://admin:*****@192.0.2.1/\"}\n"});
  }
  EXPECT_FALSE(knife.isCouchDbExists(name));
}

TEST(MetadataSwissKnifeCouchDb, DeleteCouchDbDeletedAlreadyGoneAndFailures) {
  ZQ_NEED_COUCH();
  const std::string name = zqtest::UniqueName("mdb");
  MetadataSwissKnife knife = Knife();
  ASSERT_TRUE(knife.createEmptyDb(name));
  {
    zqtest::CapturingLog log;
    EXPECT_TRUE(knife.deleteCouchDb(name));
    EXPECT_EQ(Texts(log, vk::vkLogDebug, "cdb"), std::vector<std::string>{"Couchdb '" + name + "' was deleted"});
  }
  EXPECT_FALSE(knife.isCouchDbExists(name));
  {
    zqtest::CapturingLog log;
    EXPECT_TRUE(knife.deleteCouchDb(name));
    EXPECT_EQ(Texts(log, vk::vkLogDebug, "cdb"),
              std::vector<std::string>{"Couchdb '" + name + "' was already deleted"});
  }
  {
    Fault fault(AnswerSpec("/" + name, 500, "{\"error\":\"injected\",\"reason\":\"forced by the test\"}", "DELETE"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.deleteCouchDb(name));
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"deleteCouchDb error 500 " + kInjectedError});
  }
  {
    // No answer at all: nothing the server said to log.
    Fault fault(DropSpec("/" + name, "DELETE"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.deleteCouchDb(name));
    EXPECT_TRUE(log.entries().empty());
  }
}

// Clean-up code deletes databases by lists, which may hold an empty name. The
// object's server address here is a database of the test's own, so an empty name
// appended to it would address that database, as it would address the server root
// with an ordinary server address.
TEST(MetadataSwissKnifeCouchDb, AnEmptyDatabaseNameSendsNothing) {
  ZQ_NEED_COUCH();
  ScratchDatabase parent("mdb");
  ASSERT_TRUE(parent.created());
  MetadataSwissKnife knife = Knife(PrivateServer(parent.name()));
  {
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.isCouchDbExists(""));
    bool notFound = true;
    EXPECT_FALSE(knife.checkDocument("", "", &notFound));
    EXPECT_FALSE(notFound);
    EXPECT_FALSE(knife.checkDocument("", "doc", &notFound));
    EXPECT_FALSE(notFound);
    // Without an answer deleteCouchDb has nothing to log.
    EXPECT_FALSE(knife.deleteCouchDb(""));
    EXPECT_TRUE(log.entries().empty());
  }
  {
    zqtest::CapturingLog log;
    std::vector<vk::vkVariant::vkVariantMapImpl> documents;
    EXPECT_FALSE(knife.getConfs("", documents, false));
    EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
  }
  for (const char* method : {"HEAD", "DELETE", "GET"}) {
    EXPECT_TRUE(RequestLog("/" + parent.name() + "*", method).empty()) << method;
  }
  EXPECT_TRUE(Knife().isCouchDbExists(parent.name()));
}

TEST(MetadataSwissKnifeCouchDb, GetAllCouchDbsListsProjectDatabasesOnly) {
  ZQ_NEED_COUCH();
  ScratchDatabase first("mdb");
  ScratchDatabase second("mdb");
  ASSERT_TRUE(first.created() && second.created());
  MetadataSwissKnife knife = Knife();

  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(knife.getAllCouchDbs(names, true));
  EXPECT_EQ(std::count(names.begin(), names.end(), "stale"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), first.name()), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), second.name()), 1);
  for (const std::string& name : names) EXPECT_NE(name[0], '_') << name;

  // Without clear the list grows, duplicates included.
  std::vector<std::string> appended{"stale", first.name()};
  ASSERT_TRUE(knife.getAllCouchDbs(appended, false));
  EXPECT_EQ(appended[0], "stale");
  EXPECT_EQ(std::count(appended.begin(), appended.end(), first.name()), 2);
}

TEST(MetadataSwissKnifeCouchDb, GetAllCouchDbsKeepsServerOrderAndSkipsSystemAndNonTexts) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  Fault fault(AnswerSpec("/" + segment + "/_all_dbs", 200,
                         "[\"zeta\",\"_replicator\",\"_users\",\"_global_changes\",1,null,{\"a\":1},"
                         "\"alpha\",\"zeta\"]",
                         "GET"));
  ASSERT_TRUE(fault.active());
  MetadataSwissKnife knife = Knife(PrivateServer(segment));
  std::vector<std::string> names;
  ASSERT_TRUE(knife.getAllCouchDbs(names, true));
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "zeta"}));
}

TEST(MetadataSwissKnifeCouchDb, GetAllCouchDbsFailures) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  const std::string path = "/" + segment + "/_all_dbs";
  const std::string specs[] = {
      AnswerSpec(path, 500, "{\"error\":\"injected\"}", "GET"),
      AnswerSpec(path, 200, "{\"not\":\"an array\"}", "GET"),
      AnswerSpec(path, 200, "\"text\"", "GET"),
      DropSpec(path, "GET"),
  };
  for (const std::string& spec : specs) {
    SCOPED_TRACE(spec);
    Fault fault(spec);
    ASSERT_TRUE(fault.active());
    zqtest::CapturingLog log;
    MetadataSwissKnife knife = Knife(PrivateServer(segment));
    std::vector<std::string> names{"old"};
    EXPECT_FALSE(knife.getAllCouchDbs(names, true));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(log.texts(vk::vkLogWarning), std::vector<std::string>{"Failed to retrieve couch database list"});
  }
}

TEST(MetadataSwissKnifeCouchDb, CheckDocumentLooksOnlyAtTheStatus) {
  ZQ_NEED_COUCH();
  ScratchDatabase database("mdb");
  ASSERT_TRUE(database.created());
  ASSERT_TRUE(PutDocument(database.name(), "_design/global", ReadResource(":/couchdb/design/global.json")));
  MetadataSwissKnife knife = Knife();
  zqtest::CapturingLog log;

  bool notFound = true;
  EXPECT_TRUE(knife.checkDocument(database.name(), "", &notFound));
  EXPECT_FALSE(notFound);
  EXPECT_TRUE(knife.checkDocument(database.name(), "_design/global", &notFound));
  EXPECT_TRUE(knife.isCouchDbExists(database.name()));

  EXPECT_FALSE(knife.checkDocument(database.name(), "missing", &notFound));
  EXPECT_TRUE(notFound);
  EXPECT_FALSE(knife.checkDocument(database.name(), "missing", nullptr));
  EXPECT_FALSE(knife.isCouchDbExists(database.name() + "_missing"));

  {
    Fault fault(AnswerSpec("/" + database.name() + "/forced", 500, "{}", "HEAD"));
    notFound = true;
    EXPECT_FALSE(knife.checkDocument(database.name(), "forced", &notFound));
    EXPECT_FALSE(notFound);
  }
  {
    Fault fault(DropSpec("/" + database.name(), "HEAD"));
    notFound = true;
    EXPECT_FALSE(knife.isCouchDbExists(database.name()));
    EXPECT_FALSE(knife.checkDocument(database.name(), "", &notFound));
    EXPECT_FALSE(notFound);
  }

  // The overload with a server of its own asks that server: here one that refuses
  // the credentials.
  vk::couch::CouchConnectionParameters wrongCredentials = Server();
  wrongCredentials.setPassword("wrong");
  notFound = true;
  EXPECT_FALSE(knife.checkDocument(wrongCredentials, database.name(), "", &notFound));
  EXPECT_FALSE(notFound);
  EXPECT_TRUE(knife.checkDocument(Server(), database.name(), "", &notFound));

  EXPECT_TRUE(log.entries().empty());
}

TEST(MetadataSwissKnifeCouchDb, RequestsOfOneObjectShareItsConnection) {
  ZQ_NEED_COUCH();
  ScratchDatabase database("mdb");
  ASSERT_TRUE(database.created());
  MetadataSwissKnife knife = Knife();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(knife.isCouchDbExists(database.name()));
  vk::vkVariant::vkVariantListImpl entries = RequestLog("/" + database.name(), "HEAD");
  ASSERT_EQ(entries.size(), 3u);
  for (const vk::vkVariant& entry : entries) {
    EXPECT_EQ(entry.asMap().at("client_port"), entries[0].asMap().at("client_port"));
  }
}

class GetConfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_COUCH();
    ASSERT_TRUE(mDatabase.created());
    ASSERT_TRUE(PutDocument(mDatabase.name(), "_design/global", ReadResource(":/couchdb/design/global.json")));
    ASSERT_TRUE(PutDocument(mDatabase.name(), "conf_b", "{\"type\":\"conf\",\"ts\":2,\"name\":\"b\"}"));
    ASSERT_TRUE(PutDocument(mDatabase.name(), "conf_a", "{\"type\":\"conf\",\"ts\":1,\"name\":\"a\"}"));
    ASSERT_TRUE(PutDocument(mDatabase.name(), "part", "{\"type\":\"partmetadata\",\"ts\":1}"));
  }

  ScratchDatabase mDatabase{"mdb"};
};

TEST_F(GetConfsTest, ReadsEveryConfDocumentWhole) {
  MetadataSwissKnife knife = Knife();
  std::vector<vk::vkVariant::vkVariantMapImpl> documents(1);
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.getConfs(mDatabase.name(), documents, false));
  ASSERT_EQ(documents.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& document : documents) {
    ids.push_back(document.value<std::string>("_id", ""));
    EXPECT_EQ(document.value<std::string>("type", ""), "conf");
    EXPECT_FALSE(document.value<std::string>("_rev", "").empty());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"conf_a", "conf_b"}));
  std::vector<std::string> debug = Texts(log, vk::vkLogDebug, "conf");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(IsTimedLine(debug[0], "Retrieve 2 conf of '" + mDatabase.name() + "' in "))
      << debug[0];
}

TEST_F(GetConfsTest, UpdateOnlyAsksForNoRow) {
  MetadataSwissKnife knife = Knife();
  std::vector<vk::vkVariant::vkVariantMapImpl> documents(2);
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.getConfs(mDatabase.name(), documents, true));
  EXPECT_TRUE(documents.empty());
  EXPECT_EQ(Texts(log, vk::vkLogDebug, "conf"),
            std::vector<std::string>{"Request conf view update of " + mDatabase.name()});
  vk::vkVariant::vkVariantListImpl entries = RequestLog("/" + mDatabase.name() + "/_design/global/_view/conf");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].asMap().value<std::string>("query", ""), "limit=0");
}

TEST_F(GetConfsTest, SkipsRowsWhoseValueIsNotADocument) {
  // A design document "global" whose conf view emits other values too.
  vk::vkVariant::vkVariantMapImpl design;
  ASSERT_TRUE(GetDocument(mDatabase.name(), "_design/global", design));
  std::string text = "{\"_rev\":" + Quoted(design.value<std::string>("_rev", "")) +
                     ",\"views\":{\"conf\":{\"map\":\"function(doc) { emit('', doc.type === 'conf' ? doc : 5); "
                     "emit('', [doc._id]); emit('', null); }\"}}}";
  ASSERT_TRUE(PutDocument(mDatabase.name(), "_design/global", text));
  MetadataSwissKnife knife = Knife();
  std::vector<vk::vkVariant::vkVariantMapImpl> documents;
  ASSERT_TRUE(knife.getConfs(mDatabase.name(), documents, false));
  EXPECT_EQ(documents.size(), 2u);
}

TEST_F(GetConfsTest, FailuresLeaveNoDocumentAndStillLog) {
  MetadataSwissKnife knife = Knife();
  const std::string viewPath = "/" + mDatabase.name() + "/_design/global/_view/conf";
  struct Case {
    std::string database;
    std::string fault;  // empty: none
  };
  const Case cases[] = {
      {mDatabase.name() + "_missing", ""},
      {mDatabase.name(), AnswerSpec(viewPath, 500, "{\"error\":\"injected\"}", "GET")},
      {mDatabase.name(), DropSpec(viewPath, "GET")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database + " " + c.fault);
    std::unique_ptr<Fault> fault;
    if (!c.fault.empty()) fault = std::make_unique<Fault>(c.fault);
    std::vector<vk::vkVariant::vkVariantMapImpl> documents(1);
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.getConfs(c.database, documents, false));
    EXPECT_TRUE(documents.empty());
    std::vector<std::string> debug = Texts(log, vk::vkLogDebug, "conf");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_TRUE(IsTimedLine(debug[0], "Retrieve 0 conf of '" + c.database + "' in "))
        << debug[0];
  }

  // A design document without the "conf" view.
  vk::vkVariant::vkVariantMapImpl design;
  ASSERT_TRUE(GetDocument(mDatabase.name(), "_design/global", design));
  ASSERT_TRUE(PutDocument(mDatabase.name(), "_design/global",
                          "{\"_rev\":" + Quoted(design.value<std::string>("_rev", "")) + ",\"views\":{}}"));
  std::vector<vk::vkVariant::vkVariantMapImpl> documents;
  EXPECT_FALSE(knife.getConfs(mDatabase.name(), documents, false));
  EXPECT_TRUE(documents.empty());
}

}  // namespace
