#pragma once
// What the proxy behaviour tests share: documents of the test's own CouchDB
// databases, Elasticsearch documents, and build databases holding the four
// "Metadata" tables the behaviours read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "platform/vkhttp/EsTestSupport.h"

namespace behaviortest {

namespace helpers = vk::http::HttpHelpers;

// PUT of a document (JSON text) into a CouchDB database; its new revision, empty
// when it failed.
inline std::string PutCouchDocument(const std::string& database, const std::string& id, const std::string& json) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  if (!helpers::HttpPutJson(connection, vkhttptest::Server().toDocumentUrl(database, id), json.data(), json.size(), 0,
                            result, nullptr)) {
    ADD_FAILURE() << "PUT " << id << ": " << result.getErrorText();
    return std::string();
  }
  vk::vkVariant::vkVariantMapImpl answer;
  vk::json::Json2Variant::Convert(result.getAnswerText(), answer);
  return answer.getValuePath("rev", vk::vkVariant()).toString();
}

// PUT of an Elasticsearch document.
inline void PutEsDocument(const std::vector<std::string>& segments, const std::string& json) {
  EXPECT_TRUE(vkhttptest::EsRequest("PUT", segments, json)) << json;
}

// A river that does not run (of a type the server does not know) with the mapping
// revision, and its sequence document, which the sync check reads.
inline void PutRiverMeta(const std::string& name, const std::string& mappingRevision) {
  PutEsDocument({"_river", name, "_meta"},
                "{\"type\":\"still\",\"couchdb\":{\"mappingrevision\":\"" + mappingRevision + "\"}}");
}
inline void PutRiverSeq(const std::string& name, const std::string& sequence) {
  PutEsDocument({"_river", name, "_seq"}, "{\"couchdb\":{\"last_seq\":\"" + sequence + "\"}}");
}

// A database with the four metadata tables of a build (id text, ts int8), made
// with the build databases' byte-order collation and dropped at the end.
class BuildMetadataDb {
 public:
  explicit BuildMetadataDb(const std::string& prefix) : mName(zqtest::UniqueName(prefix)) {
    EXPECT_TRUE(mKnife.createPgDb(zqtest::PgParameters(mName)));
    EXPECT_TRUE(zqtest::PgExec(mName,
                               "CREATE SCHEMA \"Metadata\";"
                               "CREATE TABLE \"Metadata\".\"Parts\" (docid text NOT NULL, ts int8);"
                               "CREATE TABLE \"Metadata\".\"Links\" (linkname text NOT NULL, ts int8);"
                               "CREATE TABLE \"Metadata\".\"AttachedDocuments\" (attacheddocname text NOT NULL, ts int8);"
                               "CREATE TABLE \"Metadata\".\"ProjectDocuments\" (docid text NOT NULL, ts int8);"));
  }
  ~BuildMetadataDb() { mKnife.dropPgDb(zqtest::PgParameters(mName)); }
  BuildMetadataDb(const BuildMetadataDb&) = delete;
  BuildMetadataDb& operator=(const BuildMetadataDb&) = delete;
  const std::string& name() const { return mName; }
  bool exec(const std::string& sql) const { return zqtest::PgExec(mName, sql); }

 private:
  zq::deployment::ServersSwissKnife mKnife;
  std::string mName;
};

}  // namespace behaviortest
