#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/TestEnv.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "vkhttp/FetchCouchDbView.h"

namespace {

using vk::http::HttpConnection;
using vkhttptest::Fault;
using vkhttptest::ScratchDatabase;
using vkhttptest::Server;
namespace helpers = vk::http::HttpHelpers;

struct Row {
  std::string id;
  std::string key;
  vk::vkVariant value;
};

struct Collector {
  std::vector<Row> rows;
  size_t stopAfter = 0;  // 0: never
};

bool Collect(const vk::vkVariant& id, const vk::vkVariant& key, const vk::vkVariant& value, void* user) {
  Collector& collector = *static_cast<Collector*>(user);
  collector.rows.push_back({id.toString(), key.toString(), value});
  return collector.stopAfter == 0 || collector.rows.size() < collector.stopAfter;
}

std::vector<std::string> Ids(const Collector& collector) {
  std::vector<std::string> ids;
  for (const Row& row : collector.rows) ids.push_back(row.id);
  return ids;
}

// A database with five typed documents, one conf document and a design document "vt".
class FetchCouchDbViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_COUCH();
    ASSERT_TRUE(mDb.created());
    put("_design/vt", R"({"views":{)"
                      R"("bytype":{"map":"function (doc) { if (doc.n) emit(doc.type, doc.n); }"},)"
                      R"("conf":{"map":"function (doc) { if (doc.type === 'conf') emit('', doc); }"}}})");
    const char* types[] = {"e", "b", "d", "a", "c"};
    for (int i = 0; i < 5; ++i) {
      put("d" + std::string(types[i]), R"({"type":")" + std::string(types[i]) + R"(","n":)" + std::to_string(i + 1) + "}");
    }
    put("conf1", R"({"type":"conf","filter":{"x":1}})");
  }

  void put(const std::string& id, const std::string& body) {
    helpers::HttpResult result;
    ASSERT_TRUE(helpers::HttpPutJson(mConnection, Server().toDocumentUrl(mDb.name(), id), body.data(), body.size(),
                                     201, result, nullptr))
        << id << ": " << result.getErrorText();
  }

  bool fetch(const std::string& view, const std::vector<std::string>* keys, Collector& collector, int limit,
             int timeoutMs = 0, const std::string& database = "",
             size_t maxAnswerBytes = HttpConnection::ConnectionParameters::kDefaultMaxAnswerBytes) {
    return vk::couch::FetchCouchDbView(mConnection, Server(), database.empty() ? mDb.name() : database, "vt", view,
                                       keys, Collect, &collector, limit, timeoutMs, nullptr, maxAnswerBytes);
  }

  std::string viewPath(const std::string& view) const { return "/" + mDb.name() + "/_design/vt/_view/" + view; }

  ScratchDatabase mDb{"vkhttp_view"};
  HttpConnection mConnection{std::vector<std::string>()};
};

TEST_F(FetchCouchDbViewTest, RowsInViewOrderWithIdKeyAndValue) {
  Collector all;
  ASSERT_TRUE(fetch("bytype", nullptr, all, -1, 300000));
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"da", "db", "dc", "dd", "de"}));
  EXPECT_EQ(all.rows[0].key, "a");
  EXPECT_EQ(all.rows[0].value, vk::vkVariant(4));
  const vk::vkVariant::vkVariantListImpl log = vkhttptest::RequestLog(viewPath("bytype"), "GET");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].asMap().value<std::string>("query", "?"), "");

  // A view that emits whole documents hands them over as objects.
  Collector confs;
  ASSERT_TRUE(fetch("conf", nullptr, confs, -1));
  ASSERT_EQ(confs.rows.size(), 1u);
  ASSERT_TRUE(confs.rows[0].value.isMap());
  EXPECT_EQ(confs.rows[0].value.asMap().value<std::string>("_id", ""), "conf1");
  EXPECT_TRUE(confs.rows[0].value.asMap().at("filter").isMap());
}

TEST_F(FetchCouchDbViewTest, LimitKeysAndEarlyStop) {
  Collector limited;
  ASSERT_TRUE(fetch("bytype", nullptr, limited, 2));
  EXPECT_EQ(Ids(limited), (std::vector<std::string>{"da", "db"}));
  EXPECT_EQ(vkhttptest::RequestLog(viewPath("bytype"), "GET").back().asMap().value<std::string>("query", ""),
            "limit=2");

  const std::vector<std::string> keys{"d", "b", "none"};
  Collector byKeys;
  ASSERT_TRUE(fetch("bytype", &keys, byKeys, -1));
  EXPECT_EQ(Ids(byKeys), (std::vector<std::string>{"dd", "db"}));
  const vk::vkVariant::vkVariantListImpl posts = vkhttptest::RequestLog(viewPath("bytype"), "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].asMap().value<std::string>("body", ""), R"({"keys":["d","b","none"]})");
  EXPECT_EQ(posts[0].asMap().value<std::string>("content_type", ""), "application/json");

  Collector stopped;
  stopped.stopAfter = 2;
  EXPECT_TRUE(fetch("bytype", nullptr, stopped, -1));
  EXPECT_EQ(Ids(stopped), (std::vector<std::string>{"da", "db"}));
}

TEST_F(FetchCouchDbViewTest, UpdateOnlyCallAsksForNoRow) {
  Collector none;
  ASSERT_TRUE(fetch("conf", nullptr, none, 0, 0));
  EXPECT_TRUE(none.rows.empty());
  const vk::vkVariant::vkVariantListImpl log = vkhttptest::RequestLog(viewPath("conf"), "GET");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].asMap().value<std::string>("query", ""), "limit=0");
}

TEST_F(FetchCouchDbViewTest, FailuresCallNoRow) {
  Collector rows;
  EXPECT_FALSE(fetch("missing", nullptr, rows, -1));
  EXPECT_FALSE(fetch("bytype", nullptr, rows, -1, 0, zqtest::UniqueName("vkhttp_nodb")));
  {
    Fault fault(R"({"path":")" + viewPath("bytype") + R"(","status":500})");
    ASSERT_TRUE(fault.active());
    EXPECT_FALSE(fetch("bytype", nullptr, rows, -1));
  }
  {
    Fault fault(R"({"path":")" + viewPath("bytype") + R"(","status":200,"body":{"total_rows":0}})");
    EXPECT_FALSE(fetch("bytype", nullptr, rows, -1));
  }
  {
    Fault fault(R"({"path":")" + viewPath("bytype") + R"(","delay_ms":3000})");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch("bytype", nullptr, rows, -1, 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  }
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_TRUE(fetch("bytype", nullptr, rows, -1));
  EXPECT_EQ(rows.rows.size(), 5u);
}

// A server that sends a row without end (or endless text before the first row or
// after the last) fails the call once the bound is passed, without holding more
// than the bound, and the connection reads the view afterwards.
TEST_F(FetchCouchDbViewTest, ARowPastTheBoundFailsTheCallAndTheConnectionGoesOn) {
  const size_t bound = 1 << 20;
  const char* const prefixes[] = {
      R"({"total_rows":5,"offset":0,"rows":[{"id":"da","key":"a","value":4},{"id":")",
      R"({"total_rows":")",
      R"({"rows":[{"id":"da","key":"a","value":4}],"x":")",
  };
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    {
      Fault fault(R"({"path":")" + viewPath("bytype") + R"(","status":200,"endless_body":true,"filler_prefix":)" +
                  vkhttptest::Quoted(prefix) + "}");
      ASSERT_TRUE(fault.active());
      const size_t peakBefore = vkhttptest::PeakResidentBytes();
      Collector rows;
      // Without a bound the endless row would run to this time-out.
      EXPECT_FALSE(fetch("bytype", nullptr, rows, -1, 2000, "", bound));
      EXPECT_EQ(mConnection.getLastErrorMsg(), "a row of the answer is larger than 1048576 bytes");
      EXPECT_LT(vkhttptest::PeakResidentBytes() - peakBefore, size_t(32) << 20);
    }
    Collector rows;
    EXPECT_TRUE(fetch("bytype", nullptr, rows, -1, 0, "", bound)) << mConnection.getLastErrorMsg();
    EXPECT_EQ(Ids(rows), (std::vector<std::string>{"da", "db", "dc", "dd", "de"}));
  }
}

}  // namespace

// Rows are handed out as the answer arrives: a body that breaks off after a row
// fails the call, with that row already handed out.
TEST_F(FetchCouchDbViewTest, AnAnswerBrokenAfterARowFailsWithThatRowHandedOut) {
  Fault fault(R"({"path":")" + viewPath("bytype") +
              R"(","status":200,"body":"{\"total_rows\":2,\"rows\":[{\"id\":\"da\",\"key\":\"a\",\"value\":4},{\"id\":\"db\""})");
  ASSERT_TRUE(fault.active());
  Collector rows;
  EXPECT_FALSE(fetch("bytype", nullptr, rows, -1));
  EXPECT_EQ(Ids(rows), std::vector<std::string>{"da"});
}
