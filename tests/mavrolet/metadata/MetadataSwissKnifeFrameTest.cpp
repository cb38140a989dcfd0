// Construction, connections and the database-name pattern of MetadataSwissKnife.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TestEnv.h"
#include "mavrolet/metadata/CouchDbNamePattern.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "vkhttp/HttpHelpers.h"

namespace {

using zq::deployment::MetadataSwissKnife;

// Checks the parts of MetadataSwissKnife that its other calls rest on: which database names are
// accepted, and which connections the object uses. The name check is a plain table of texts. The
// connection tests construct the object once with null pointers, so that it makes its own
// connections, and once with connections of the caller, which must still work after the object is
// gone.
TEST(CouchDbNamePattern, WholeNamesOnly) {
  struct Case {
    // A std::string and not a C string, because one case has a zero byte in the middle and would
    // otherwise be cut to the valid name "ab".
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"abc123", true},
      {"a_b", true},
      {"a$b", true},
      {"a(b", true},
      {"a)b", true},
      {"a+b", true},
      {"a/b", true},
      {"a-b", true},
      {"a_$()+/-9", true},
      {"", false},
      {"Abc", false},
      {"abC", false},
      {"1abc", false},
      {"_users", false},
      {"a.b", false},
      {"a b", false},
      {"abc\n", false},
      {"\nabc", false},
      {"ab\ncd", false},
      {"caf\xc3\xa9", false},
      {std::string("ab\0c", 4), false},
  };
  for (const Case& c : cases) {
    // The cases with a newline need a match of the whole text: "abc\n" would pass a pattern whose
    // end also matches before a final newline.
    EXPECT_EQ(zq::deployment::IsValidCouchDbName(c.name), c.valid) << "\"" << c.name << "\"";
  }
}

TEST(MetadataSwissKnifeFrame, OwnConnectionsAreCreatedOnceEach) {
  MetadataSwissKnife knife(nullptr, vk::couch::CouchConnectionParameters(), nullptr,
                           vk::elasticsearch::ESConnectionParameters());
  vk::http::HttpConnection* couchDb = knife.getCouchDbConnection();
  ASSERT_NE(couchDb, nullptr);
  EXPECT_EQ(knife.getCouchDbConnection(), couchDb);
  vk::http::HttpConnection* elasticSearch = knife.getElasticSearchConnection();
  ASSERT_NE(elasticSearch, nullptr);
  EXPECT_NE(elasticSearch, couchDb);
  EXPECT_EQ(knife.getElasticSearchConnection(), elasticSearch);
}

TEST(MetadataSwissKnifeFrame, BorrowedConnectionsAreUsedAndOutliveTheObject) {
  ZQ_NEED_COUCH();
  // With round brackets in place of the braces this line would declare a function and not an
  // object.
  vk::http::HttpConnection couchDb{std::vector<std::string>()};
  vk::http::HttpConnection elasticSearch{std::vector<std::string>()};
  vk::couch::CouchConnectionParameters server(zqtest::CouchUrl());
  {
    MetadataSwissKnife knife(&couchDb, server, &elasticSearch, vk::elasticsearch::ESConnectionParameters());
    EXPECT_EQ(knife.getCouchDbConnection(), &couchDb);
    EXPECT_EQ(knife.getElasticSearchConnection(), &elasticSearch);
  }
  vk::http::HttpHelpers::HttpResult result;
  // Sent after the inner block has destroyed the knife. Had the knife destroyed the borrowed
  // connection too, this request would use a dead object.
  EXPECT_TRUE(vk::http::HttpHelpers::HttpHead(couchDb, server, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 200);
}

}  // namespace
