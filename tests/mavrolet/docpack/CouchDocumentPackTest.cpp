#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/docpack/CouchDocumentPack.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "vkdocpack/JsonDocumentPackReader.h"
#include "vkdocpack/JsonDocumentPackWriter.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/MultiThreadedDocumentUploader.h"
#include "vkjson/Json2Variant.h"

namespace {

using vkhttptest::Server;
using Map = vk::vkVariant::vkVariantMapImpl;
namespace helpers = vk::http::HttpHelpers;

const std::string kIndexMapping = "com.morvanta:indexmapping";

class PackDocuments : public zq::JsonDocumentPackReader {
 public:
  std::vector<std::string> texts;

 protected:
  bool onPackBegin(uint32_t, uint64_t) override { return true; }
  bool onDocument(const char* text, size_t length) override {
    texts.emplace_back(text, length);
    return true;
  }
  bool onPackEnd() override { return true; }
};

zq::deployment::MetadataSwissKnife Knife() {
  return zq::deployment::MetadataSwissKnife(nullptr, Server(), nullptr, vk::elasticsearch::ESConnectionParameters());
}

// Every document of a database (design documents aside), by id.
std::map<std::string, Map> AllDocuments(const std::string& database) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  Map answer;
  std::map<std::string, Map> out;
  helpers::HttpGetJson(connection, Server().toDatabaseUrl(database).toUrl("_all_docs", {{"include_docs", "true"}}),
                       answer, result, nullptr);
  for (const vk::vkVariant& row : answer["rows"].asList()) {
    const Map& doc = row.asMap().at("doc").asMap();
    const std::string id = doc.at("_id").asString();
    if (id.rfind("_design/", 0) != 0) out[id] = doc;
  }
  return out;
}

bool Store(const std::string& database, const std::string& docs) {
  vk::couch::MultiThreadedDocumentUploader uploader(Server(), database, 1);
  std::string body = R"({"new_edits":false,"docs":[)" + docs + "]}";
  return uploader.sendBatch(body) && uploader.waitForEnd();
}

class DocumentPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zqtest::CouchConfigured() || !zqtest::PgConfigured()) GTEST_SKIP() << "test servers not configured";
    char pattern[] = "/tmp/zqdocpackXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    pack = dir + "/metadata.pack";
    source = zqtest::UniqueName("packsrc");
    target = zqtest::UniqueName("packdst");
    build = zqtest::UniqueName("packbuild");
    ASSERT_TRUE(Knife().createProjectDb(source, false));
    ASSERT_TRUE(Knife().createProjectDb(target, false));
    ASSERT_TRUE(zqtest::PgExec("postgres", "CREATE DATABASE \"" + build + "\""));
    ASSERT_TRUE(zqtest::PgExec(build,
                               "CREATE SCHEMA \"Metadata\";"
                               "CREATE TABLE \"Metadata\".\"Parts\" (docid text, ts bigint);"
                               "CREATE TABLE \"Metadata\".\"Links\" (linkname text, ts bigint);"
                               "CREATE TABLE \"Metadata\".\"AttachedDocuments\" (attacheddocname text, ts bigint);"
                               "CREATE TABLE \"Metadata\".\"ProjectDocuments\" (docid text, ts bigint);"));
  }
  void TearDown() override {
    if (source.empty()) return;
    Knife().deleteCouchDb(source);
    Knife().deleteCouchDb(target);
    zqtest::PgExec("postgres", "DROP DATABASE IF EXISTS \"" + build + "\"");
    std::filesystem::remove_all(dir);
  }

  bool dump() {
    return zq::server::DumpCouchDbUtf8(Server(), source, zqtest::PgParameters(build), pack,
                                       vk::vkIoDeviceDelegable::DelegableFile, 6);
  }
  void writePack(const std::vector<std::string>& texts) {
    zq::JsonDocumentPackWriter writer;
    ASSERT_TRUE(writer.initJsonDocumentPack(pack, vk::vkIoDeviceDelegable::DelegableFile, 1));
    for (const std::string& text : texts) ASSERT_TRUE(writer.addDocument(text));
    ASSERT_TRUE(writer.closeJsonDocumentPack());
  }
  size_t bulkRequests(const std::string& database) {
    return vkhttptest::RequestLog("/" + database + "/_bulk_docs", "POST").size();
  }

  std::string dir, pack, source, target, build;
};

// A source database of parts, links and confs, with the build database listing the
// parts and links; 1000 parts so that a full id batch goes out during the walk.
TEST_F(DocumentPackTest, DumpAndRestoreRoundTripEveryDocumentAndRevision) {
  std::string docs, rows;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "part:" + std::to_string(i);
    docs += (i ? "," : "") + std::string(R"({"_id":")") + id + R"(","_rev":")" + std::to_string(1 + i % 5) +
            R"(-a1b2","type":"partmetadata","ts":)" + std::to_string(1766000000000000 + i) +
            R"(,"meta":{"n":)" + std::to_string(i) + R"(,"f":0.5,"tags":["x","y"]}})";
    rows += (i ? "," : "") + std::string("('") + id + "'," + std::to_string(1766000000000000 + i) + ")";
  }
  docs += R"(,{"_id":"link:1","_rev":"2-cc","type":"linkmetadata","ts":7},)"
          R"({"_id":"conf:1","_rev":"1-dd","type":"conf","ts":3,"label":"c"})";
  ASSERT_TRUE(Store(source, docs));
  // part:0 listed twice (the first row's ts holds), an empty id that names nothing.
  ASSERT_TRUE(zqtest::PgExec(build, "INSERT INTO \"Metadata\".\"Parts\" VALUES " + rows +
                                        ",('part:0',1766000000000000),('',5),('nots',NULL)"));
  ASSERT_TRUE(zqtest::PgExec(build, "INSERT INTO \"Metadata\".\"Links\" VALUES ('link:1',7)"));
  ASSERT_TRUE(dump());
  EXPECT_FALSE(std::filesystem::exists(pack + ".partial"));
  PackDocuments packed;
  ASSERT_TRUE(packed.readJsonDocumentPack(pack));
  EXPECT_EQ(packed.texts.size(), 1002u);

  // A restore into an empty database keeps every revision.
  ASSERT_TRUE(Knife().deleteCouchDb(target));
  ASSERT_TRUE(Knife().createEmptyDb(target));
  zqtest::CapturingLog log;
  ASSERT_TRUE(zq::server::RestoreCouchDbUtf8(pack, Server(), target, 1 << 20, 100));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogInformation, "Restore Couch metadata : upload 1002 documents in "));
  const auto restored = AllDocuments(target);
  auto original = AllDocuments(source);
  original.erase("com.morvanta:projectstatus");  // neither listed nor a conf: not dumped
  EXPECT_EQ(restored.size(), 1002u);
  EXPECT_TRUE(restored == original);
  EXPECT_EQ(bulkRequests(target), 11u);
}

TEST_F(DocumentPackTest, DumpFailuresLeaveNoPack) {
  ASSERT_TRUE(Store(source, R"({"_id":"part:old","_rev":"1-a","type":"partmetadata","ts":-1},)"
                            R"({"_id":"part:ok","_rev":"1-a","type":"partmetadata","ts":6})"));
  struct Case {
    const char* name;
    std::string sql;   // rows for the build database
    std::string docs;  // more source documents
    std::string line;  // the critical line logged
  };
  const std::vector<Case> cases = {
      {"older than the build", "INSERT INTO \"Metadata\".\"Parts\" VALUES ('part:old',5)", "",
       "Failed to retrieve document due to timestamp inconsistency : part:old has timestamp -1 but 5 is expected"},
      {"missing document", "INSERT INTO \"Metadata\".\"Links\" VALUES ('link:gone',1)", "", "Couch error not_found"},
      {"conf without ts", "", R"({"_id":"conf:nots","_rev":"1-a","type":"conf"})",
       "Document has no timestamp conf:nots"},
      {"conf with a text ts", "", R"({"_id":"conf:text","_rev":"1-a","type":"conf","ts":"5"})",
       "Document has no valid timestamp type conf:text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(zqtest::PgExec(build, "TRUNCATE \"Metadata\".\"Parts\", \"Metadata\".\"Links\""));
    if (!c.sql.empty()) {
      ASSERT_TRUE(zqtest::PgExec(build, c.sql));
    }
    if (!c.docs.empty()) {
      ASSERT_TRUE(Store(source, c.docs));
    }
    zqtest::CapturingLog log;
    EXPECT_FALSE(dump());
    EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, c.line));
    EXPECT_FALSE(std::filesystem::exists(pack));
    EXPECT_FALSE(std::filesystem::exists(pack + ".partial"));
    if (!c.docs.empty()) {  // the conf goes again, or it fails every later case
      Map doc;
      ASSERT_TRUE(vk::json::Json2Variant::Convert(c.docs, doc));
      vk::http::HttpConnection connection{std::vector<std::string>()};
      helpers::HttpResult result;
      ASSERT_TRUE(helpers::HttpDelete(
          connection, Server().toDocumentUrl(source, doc["_id"].asString(), {{"rev", doc["_rev"].asString()}}),
          result, nullptr));
    }
  }
  zqtest::CapturingLog log;
  EXPECT_FALSE(zq::server::DumpCouchDbUtf8(Server(), source, zqtest::PgParameters(build + "_none"), pack,
                                           vk::vkIoDeviceDelegable::DelegableFile, 6));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "DumpCouchDb : Fail to open pg connection "));
  EXPECT_FALSE(zq::server::DumpCouchDbUtf8(Server(), source, zqtest::PgParameters("postgres"), pack,
                                           vk::vkIoDeviceDelegable::DelegableFile, 6));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical,
                            "DumpCouchDb : Fail to retrieve partmetadata and linkmetadata documents "));
  EXPECT_FALSE(std::filesystem::exists(pack));
}

TEST_F(DocumentPackTest, RestoreBatchesByDocumentsAndBytes) {
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back(R"({"_id":"d)" + std::to_string(10 + i) + R"(","_rev":"1-a","ts":1})");
  writePack(texts);
  const uint64_t size = texts[0].size();  // all of one length
  struct Case {
    uint64_t maxBytes;
    uint32_t maxDocs;
    size_t requests;
  };
  // 5 docs each: 5,5,2; a budget of exactly two texts plus nothing for the comma
  // still takes the second; maxBytes 0 and maxDocs 1 send each alone; maxDocs 0
  // first sends an empty batch.
  for (const Case& c : std::vector<Case>{{1 << 20, 5, 3}, {2 * size, 100, 6}, {2 * size - 1, 100, 12},
                                         {0, 100, 12}, {1 << 20, 1, 12}, {1 << 20, 0, 13}}) {
    SCOPED_TRACE(std::to_string(c.maxBytes) + "/" + std::to_string(c.maxDocs));
    const std::string database = zqtest::UniqueName("packbatch");
    ASSERT_TRUE(Knife().createEmptyDb(database));
    EXPECT_TRUE(zq::server::RestoreCouchDbUtf8(pack, Server(), database, c.maxBytes, c.maxDocs));
    EXPECT_EQ(bulkRequests(database), c.requests);
    EXPECT_EQ(AllDocuments(database).size(), 12u);
    Knife().deleteCouchDb(database);
  }
}

TEST_F(DocumentPackTest, RestoresRefuseDamagedAndHostilePacksBeforeSendingAnything) {
  const std::string good = R"({"_id":"a","_rev":"1-a","ts":1})";
  const std::vector<std::vector<std::string>> packs = {
      {good, R"({"_id":"_design/global","_rev":"9-a","views":{}})"},
      {good, R"({"_id":"_local/x","_rev":"0-1"})"},
      {good, R"({"_id":"b"}]},{"_id":"_design/evil"})"},
      {good, R"(["not","an","object"])"},
      {good, R"({"_rev":"1-a"})"},
      {good, R"({"_id":"c","ts":1.5})"},
  };
  for (const auto& texts : packs) {
    SCOPED_TRACE(texts[1]);
    writePack(texts);
    bool flag = false;
    EXPECT_FALSE(zq::server::RestoreCouchDbUtf8(pack, Server(), target, 1 << 20, 100));
    EXPECT_FALSE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 100));
  }
  writePack({good});
  std::filesystem::resize_file(pack, std::filesystem::file_size(pack) - 1);
  EXPECT_FALSE(zq::server::RestoreCouchDbUtf8(pack, Server(), target, 1 << 20, 100));
  EXPECT_EQ(bulkRequests(target), 0u);
  EXPECT_EQ(AllDocuments(target).count("a"), 0u);
}

TEST_F(DocumentPackTest, TimestampRestoreKeepsNewerCopiesAndReplacesOlderOnes) {
  ASSERT_TRUE(Store(target, R"({"_id":"part:same","_rev":"2-t","type":"partmetadata","ts":5},)"
                            R"({"_id":"part:older","_rev":"3-t","type":"partmetadata","ts":3},)"
                            R"({"_id":"part:nots","_rev":"1-t","type":"partmetadata"},)"
                            R"({"_id":"com.morvanta:indexmapping","_rev":"1-t","type":"projectdocument","ts":9})"));
  writePack({R"({"_id":"part:same","_rev":"1-p","type":"partmetadata","ts":5,"v":"pack"})",
             R"({"_id":"part:older","_rev":"1-p","type":"partmetadata","ts":7,"v":"pack"})",
             R"({"_id":"part:new","_rev":"1-p","type":"partmetadata","ts":1,"v":"pack"})",
             R"({"_id":"part:nots","_rev":"1-p","type":"partmetadata","ts":99,"v":"pack"})",
             R"({"_id":"com.morvanta:indexmapping","_rev":"1-p","type":"projectdocument","ts":9,"v":"pack"})"});
  zqtest::CapturingLog log;
  bool flag = false;
  ASSERT_TRUE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 2));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogInformation, "Restore Couch metadata : upload 5 documents in "));
  auto docs = AllDocuments(target);
  EXPECT_EQ(docs["part:same"]["_rev"].asString(), "2-t");
  EXPECT_EQ(docs["part:nots"]["_rev"].asString(), "1-t");
  EXPECT_EQ(docs[kIndexMapping]["_rev"].asString(), "1-t");
  EXPECT_EQ(docs["part:older"]["_rev"].asString().substr(0, 2), "4-");
  EXPECT_EQ(docs["part:older"]["v"].asString(), "pack");
  EXPECT_EQ(docs["part:new"]["_rev"].asString().substr(0, 2), "1-");
  EXPECT_EQ(docs["part:new"]["v"].asString(), "pack");

  // The index mapping document older on the server: sent, the flag stays true.
  writePack({R"({"_id":"com.morvanta:indexmapping","type":"projectdocument","ts":10})"});
  ASSERT_TRUE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 2));
  EXPECT_TRUE(flag);
  EXPECT_EQ(AllDocuments(target)[kIndexMapping]["ts"].toInteger(), 10);
}

TEST_F(DocumentPackTest, TimestampRestoreFailsOnDocumentsItCannotPlace) {
  // An untyped document is not in the timestamped view: it goes without a revision
  // and the server refuses it as a conflict, which fails the restore.
  ASSERT_TRUE(Store(target, R"({"_id":"untyped","_rev":"1-t","ts":1})"));
  writePack({R"({"_id":"untyped","ts":50})", R"({"_id":"part:fine","type":"partmetadata","ts":1})"});
  zqtest::CapturingLog log;
  bool flag = false;
  EXPECT_FALSE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 100));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Bulk upload to " + target + " failed: untyped: conflict"));
  EXPECT_FALSE(log.hasPrefix(vk::vkLogInformation, "Restore Couch metadata"));

  vkhttptest::Fault fault(R"({"path":"/)" + target + R"(/_design/global/_view/timestamped","status":500})");
  ASSERT_TRUE(fault.active());
  EXPECT_FALSE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 100));
  EXPECT_TRUE(log.has(vk::vkLogCritical, "Failed to get timestamped view"));
}

}  // namespace
