#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TestEnv.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "vkhttp/HttpHelpers.h"

namespace {

using vk::http::HttpConnection;
using vk::http::HttpHelpers::HttpResult;
using vkhttptest::Fault;
using vkhttptest::PeakResidentBytes;
using vkhttptest::Server;
namespace helpers = vk::http::HttpHelpers;

// A server that sends more than the request's bound (in the body, endless or
// announced, of a good or an error answer, or in the headers) fails the request
// once the bound is passed, and the connection serves the next requests.
TEST(AnswerBound, AnAnswerPastTheBoundFailsTheRequestAndTheConnectionGoesOn) {
  ZQ_NEED_COUCH();
  const std::string base = zqtest::UniqueName("vkhttp_bound");
  const std::string headerValue = vkhttptest::Quoted(std::string(60000, 'h'));
  struct Case {
    const char* name;
    std::string fault;  // the members after "path"
    size_t bound;
  };
  const std::vector<Case> cases = {
      {"endless body", R"("status":200,"endless_body":true)", 1 << 20},
      {"endless error body", R"("status":500,"endless_body":true)", 1 << 20},
      {"announced body", R"("status":200,"body_bytes":67108864)", 1 << 20},
      {"headers", R"("status":200,"body":{},"headers":{"x-a":)" + headerValue + R"(,"x-b":)" + headerValue + "}",
       100000},
  };
  HttpConnection connection{std::vector<std::string>()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = base + "_" + std::to_string(&c - cases.data());
    Fault fault(R"({"path":"/)" + name + R"(",)" + c.fault + "}");
    ASSERT_TRUE(fault.active());
    HttpConnection::ConnectionParameters parameters;
    parameters.maxAnswerBytes = c.bound;
    // Without a bound an endless answer would run to this time-out.
    parameters.requestTimeoutSec = 2;
    const size_t peakBefore = PeakResidentBytes();
    HttpResult result;
    std::string out;
    EXPECT_FALSE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(name), out, result, &parameters));
    const std::string error = "the answer is larger than " + std::to_string(c.bound) + " bytes";
    EXPECT_EQ(result.getErrorText(), error);
    EXPECT_EQ(connection.getLastErrorMsg(), error);
    EXPECT_EQ(result.getStatusCode(), 0);
    EXPECT_TRUE(result.getAnswerText().empty());
    EXPECT_LT(PeakResidentBytes() - peakBefore, size_t(32) << 20);

    vk::vkVariant::vkVariantMapImpl welcome;
    EXPECT_TRUE(helpers::HttpGetJson(connection, Server(), welcome, result, &parameters))
        << result.getErrorText();
    EXPECT_EQ(welcome["couchdb"].toString(), "Welcome");
  }
  // The default bound takes large answers whole.
  const std::string name = base + "_large";
  Fault large(R"({"path":"/)" + name + R"(","status":200,"body_bytes":20000000})");
  ASSERT_TRUE(large.active());
  HttpResult result;
  std::string out;
  EXPECT_TRUE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(name), out, result, nullptr))
      << result.getErrorText();
  EXPECT_EQ(out.size(), 20000000u);
}

}  // namespace
