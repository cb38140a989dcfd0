#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/TestEnv.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "vkhttp/HttpHelpers.h"
#include "vksystem/vkCancelFlag.h"

namespace {

using vk::http::HttpConnection;
using vk::http::HttpHelpers::HttpResult;
using vkhttptest::Fault;
using vkhttptest::ScratchDatabase;
using vkhttptest::Server;
namespace helpers = vk::http::HttpHelpers;

const std::vector<std::string> kNoOptions;

// A loopback port on which nothing listens: bound, then released.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A loopback listener that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() : mFd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(mFd, 4) != 0 ||
        getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    mPort = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (mFd >= 0) close(mFd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool listening() const { return mPort != 0; }
  int fd() const { return mFd; }
  uint16_t port() const { return mPort; }
  // Ends a pending accept() with an error.
  void stop() { shutdown(mFd, SHUT_RDWR); }

 private:
  int mFd;
  uint16_t mPort = 0;
};

// The test server's password never shows in what a failed call reports.
void ExpectNoPassword(const HttpResult& result, const HttpConnection& connection) {
  const std::string password = Server().getPassword();
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(result.getErrorText().find(password), std::string::npos) << result.getErrorText();
  EXPECT_EQ(connection.getLastErrorMsg().find(password), std::string::npos) << connection.getLastErrorMsg();
}

long MsSince(std::chrono::steady_clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST(HttpHelpers, DocumentRoundTripWithRevisionETag) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_doc");
  ASSERT_TRUE(db.created());
  HttpConnection connection(kNoOptions);
  const vk::Url doc = Server().toDocumentUrl(db.name(), "doc1");

  HttpResult result;
  const std::string body = R"({"type":"conf","n":7,"text":"h\u00e9"})";
  ASSERT_TRUE(helpers::HttpPutJson(connection, doc, body.data(), body.size(), 201, result, nullptr))
      << result.getErrorText();
  vk::vkVariant::vkVariantMapImpl created;
  ASSERT_TRUE(vk::json::Json2Variant::Convert(result.getAnswerText(), created));
  const std::string rev = created.value<std::string>("rev", "");
  ASSERT_FALSE(rev.empty());

  vk::vkVariant::vkVariantMapImpl read;
  ASSERT_TRUE(helpers::HttpGetJson(connection, doc, read, result, nullptr)) << result.getErrorText();
  EXPECT_EQ(result.getStatusCode(), 200);
  EXPECT_EQ(read.value<std::string>("_rev", ""), rev);
  EXPECT_EQ(read.at("n"), vk::vkVariant(7));
  EXPECT_EQ(read.value<std::string>("text", ""), "h\xc3\xa9");
  ASSERT_NE(result.findHeader("etag"), nullptr);
  EXPECT_EQ(*result.findHeader("etag"), "\"" + rev + "\"");
  EXPECT_NE(result.findHeader("content-type"), nullptr);

  ASSERT_TRUE(helpers::HttpHead(connection, doc, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 200);
  EXPECT_TRUE(result.getAnswerText().empty());
  ASSERT_NE(result.findHeader("etag"), nullptr);
  EXPECT_EQ(*result.findHeader("etag"), "\"" + rev + "\"");

  // The object form of the body replaces the document.
  vk::vkVariant::vkVariantMapImpl update{{"_rev", vk::vkVariant(rev)}, {"n", vk::vkVariant(8)}};
  ASSERT_TRUE(helpers::HttpPutJson(connection, doc, update, 201, result, nullptr)) << result.getErrorText();
  ASSERT_TRUE(helpers::HttpGetJson(connection, doc, read, result, nullptr));
  EXPECT_EQ(read.at("n"), vk::vkVariant(8));
  EXPECT_EQ(read.count("type"), 0u);
  const std::string rev2 = read.value<std::string>("_rev", "");

  // Without its revision CouchDB refuses the deletion.
  EXPECT_FALSE(helpers::HttpDelete(connection, doc, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 409);
  EXPECT_EQ(result.getErrorText(), "conflict: Document update conflict.");
  ASSERT_TRUE(helpers::HttpDelete(connection, Server().toDocumentUrl(db.name(), "doc1", {{"rev", rev2}}), result,
                                  nullptr))
      << result.getErrorText();
  EXPECT_EQ(result.getStatusCode(), 200);

  EXPECT_FALSE(helpers::HttpGetJson(connection, doc, read, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 404);
  EXPECT_EQ(result.getErrorText().rfind("not_found", 0), 0u) << result.getErrorText();
  EXPECT_TRUE(read.empty());
  EXPECT_FALSE(helpers::HttpHead(connection, doc, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 404);
  EXPECT_EQ(result.findHeader("etag"), nullptr);
}

TEST(HttpHelpers, SuccessNeedsTheExpectedStatusAndKeepsTheStatusOtherwise) {
  ZQ_NEED_COUCH();
  HttpConnection connection(kNoOptions);
  const std::string name = zqtest::UniqueName("vkhttp_status");
  const vk::Url db = Server().toDatabaseUrl(name);
  HttpResult result;

  // The server answers 201 to a creation: expecting 200 is a failure that keeps the 201.
  EXPECT_FALSE(helpers::HttpPutJson(connection, db, nullptr, 0, 200, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 201);
  EXPECT_EQ(result.getErrorText(), "HTTP status 201");
  EXPECT_EQ(result.getAnswerText(), "{\"ok\":true}\n");

  // Exists already: 412 with the server's error object as the error text.
  EXPECT_FALSE(helpers::HttpPutJson(connection, db, nullptr, 0, 0, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 412);
  EXPECT_EQ(result.getErrorText(), "file_exists: The database could not be created.");

  // Expected 0 takes any 2xx.
  const std::string doc = R"({"a":1})";
  EXPECT_TRUE(helpers::HttpPostJson(connection, db, doc.data(), doc.size(), 0, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 201);
  EXPECT_TRUE(result.getErrorText().empty());
  EXPECT_TRUE(helpers::HttpPost(connection, db, doc, 201, result, nullptr));
  EXPECT_FALSE(helpers::HttpPost(connection, db, doc, 200, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 201);

  // An empty POST body goes out as an empty body (no form type), as a refresh sends it.
  EXPECT_TRUE(helpers::HttpPost(connection, Server().toUrl(std::vector<std::string>{name, "_ensure_full_commit"}),
                                "", 0, result, nullptr))
      << result.getErrorText();
  const vk::vkVariant::vkVariantListImpl log = vkhttptest::RequestLog("/" + name + "/_ensure_full_commit", "POST");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].asMap().at("content_type").isNull());
  EXPECT_EQ(log[0].asMap().value<std::string>("body", "?"), "");

  EXPECT_TRUE(helpers::HttpDelete(connection, db, result, nullptr));
  EXPECT_FALSE(helpers::HttpDelete(connection, db, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 404);
}

TEST(HttpHelpers, JsonGettersNeedTheRequestedShape) {
  ZQ_NEED_COUCH();
  HttpConnection connection(kNoOptions);
  const vk::Url allDbs = Server().toDatabaseUrl("_all_dbs");
  HttpResult result;

  vk::vkVariant::vkVariantListImpl list;
  ASSERT_TRUE(helpers::HttpGetJson(connection, allDbs, list, result, nullptr)) << result.getErrorText();
  EXPECT_FALSE(list.empty());

  vk::vkVariant::vkVariantMapImpl map{{"stale", vk::vkVariant(1)}};
  EXPECT_FALSE(helpers::HttpGetJson(connection, allDbs, map, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 200);
  EXPECT_EQ(result.getErrorText(), "the answer is not a JSON object");
  EXPECT_TRUE(map.empty());

  list.assign(1, vk::vkVariant("stale"));
  EXPECT_FALSE(helpers::HttpGetJson(connection, Server(), list, result, nullptr));
  EXPECT_EQ(result.getErrorText(), "the answer is not a JSON array");
  EXPECT_TRUE(list.empty());

  std::string raw = "stale";
  ASSERT_TRUE(helpers::HttpGetJson(connection, allDbs, raw, result, nullptr));
  EXPECT_EQ(raw, result.getAnswerText());
  EXPECT_EQ(raw.front(), '[');
}

TEST(HttpHelpers, ResultTextsCanLiveInTheCallersStrings) {
  ZQ_NEED_COUCH();
  HttpConnection connection(kNoOptions);
  std::string error = "left over";
  std::string answer = "left over";
  HttpResult result(&error, &answer);
  EXPECT_FALSE(helpers::HttpHead(connection, Server().toDatabaseUrl(zqtest::UniqueName("vkhttp_missing")), result,
                                 nullptr));
  EXPECT_EQ(result.getStatusCode(), 404);
  EXPECT_EQ(error, "HTTP status 404");  // a HEAD answer has no body to explain it
  EXPECT_EQ(answer, "");

  vk::vkVariant::vkVariantMapImpl welcome;
  ASSERT_TRUE(helpers::HttpGetJson(connection, Server(), welcome, result, nullptr));
  EXPECT_EQ(error, "");
  EXPECT_EQ(&result.getAnswerText(), &answer);
  EXPECT_NE(answer.find("\"couchdb\""), std::string::npos);
  EXPECT_EQ(welcome.value<std::string>("couchdb", ""), "Welcome");
}

TEST(HttpHelpers, NothingListeningGivesStatusZeroWithAReason) {
  ZQ_NEED_COUCH();
  vk::Url closed = Server();
  ASSERT_TRUE(closed.setUrl("http://127.0.0.1:" + std::to_string(ClosedPort())));
  closed.setUserName(Server().getUserName());
  closed.setPassword(Server().getPassword());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  vk::vkVariant::vkVariantMapImpl out;
  EXPECT_FALSE(helpers::HttpGetJson(connection, closed.toUrl("db"), out, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 0);
  EXPECT_FALSE(result.getErrorText().empty());
  EXPECT_EQ(result.getErrorText(), connection.getLastErrorMsg());
  ExpectNoPassword(result, connection);

  // The same connection then serves a server that answers, and forgets the failure.
  EXPECT_TRUE(helpers::HttpGetJson(connection, Server(), out, result, nullptr));
  EXPECT_TRUE(connection.getLastErrorMsg().empty());
}

TEST(HttpHelpers, BasicCredentialsAreSentAndNeverReported) {
  ZQ_NEED_COUCH();
  HttpConnection connection(kNoOptions);
  HttpResult result;
  vk::vkVariant::vkVariantMapImpl out;
  ASSERT_TRUE(helpers::HttpGetJson(connection, Server(), out, result, nullptr)) << result.getErrorText();

  vk::Url wrong = Server();
  wrong.setPassword(Server().getPassword() + "x");
  EXPECT_FALSE(helpers::HttpGetJson(connection, wrong, out, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 401);
  EXPECT_EQ(result.getErrorText(), "unauthorized: Name or password is incorrect.");
  EXPECT_EQ(result.getErrorText().find(wrong.getPassword()), std::string::npos);

  vk::Url anonymous = Server();
  anonymous.setUserName("");
  anonymous.setPassword("");
  EXPECT_FALSE(helpers::HttpHead(connection, anonymous, result, nullptr));
  EXPECT_EQ(result.getStatusCode(), 401);
}

TEST(HttpHelpers, ForcedServerErrorsAndMaskedUrlsInTheirReasons) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_fault");
  ASSERT_TRUE(db.created());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  vk::vkVariant::vkVariantMapImpl out;
  {
    Fault fault(R"({"method":"GET","path":"/)" + db.name() + R"(","status":500})");
    ASSERT_TRUE(fault.active());
    EXPECT_FALSE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(db.name()), out, result, nullptr));
    EXPECT_EQ(result.getStatusCode(), 500);
    EXPECT_EQ(result.getErrorText(), "injected: forced by the test");
  }
  {
    // A replication error quotes the source with its credentials; the error text does not.
    const std::string reason = "could not open " + Server().toEncodedUrl() + "src";
    Fault fault(R"({"path":"/)" + db.name() + R"(","status":404,"body":{"error":"db_not_found","reason":)" +
                vkhttptest::Quoted(reason) + "}}");
    ASSERT_TRUE(fault.active());
    EXPECT_FALSE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(db.name()), out, result, nullptr));
    EXPECT_EQ(result.getStatusCode(), 404);
    std::string masked = reason;
    const size_t at = masked.find('@');
    const size_t colon = masked.rfind(':', at);
    masked.replace(colon + 1, at - colon - 1, "*****");
    EXPECT_EQ(result.getErrorText(), "db_not_found: " + masked);
    ExpectNoPassword(result, connection);
  }
  {
    // Elasticsearch puts its error in an object.
    Fault fault(R"({"path":"/)" + db.name() +
                R"(","status":404,"body":{"error":{"type":"index_not_found_exception","reason":"no such index"},"status":404}})");
    EXPECT_FALSE(helpers::HttpHead(connection, Server().toDatabaseUrl(db.name()), result, nullptr));
    EXPECT_EQ(result.getErrorText(), "HTTP status 404");
    EXPECT_FALSE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(db.name()), out, result, nullptr));
    EXPECT_EQ(result.getErrorText(), "index_not_found_exception: no such index");
  }
  EXPECT_TRUE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(db.name()), out, result, nullptr));
}

TEST(HttpHelpers, DroppedConnectionGivesStatusZeroAndTheNextRequestReconnects) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_drop");
  ASSERT_TRUE(db.created());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  vk::vkVariant::vkVariantMapImpl out;
  {
    Fault fault(R"({"path":"/)" + db.name() + R"(","drop":true})");
    ASSERT_TRUE(fault.active());
    EXPECT_FALSE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(db.name()), out, result, nullptr));
    EXPECT_EQ(result.getStatusCode(), 0);
    EXPECT_FALSE(result.getErrorText().empty());
    EXPECT_TRUE(result.getHeaders().empty());
    ExpectNoPassword(result, connection);
  }
  EXPECT_TRUE(helpers::HttpGetJson(connection, Server().toDatabaseUrl(db.name()), out, result, nullptr))
      << result.getErrorText();
}

TEST(HttpHelpers, RequestTimeOutEndsASlowAnswer) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_slow");
  ASSERT_TRUE(db.created());
  Fault fault(R"({"path":"/)" + db.name() + R"(","delay_ms":4000})");
  ASSERT_TRUE(fault.active());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  HttpConnection::ConnectionParameters parameters;
  parameters.requestTimeoutSec = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(helpers::HttpHead(connection, Server().toDatabaseUrl(db.name()), result, &parameters));
  const long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 3000);
  EXPECT_EQ(result.getStatusCode(), 0);
  EXPECT_NE(result.getErrorText().find("timed out"), std::string::npos) << result.getErrorText();
}

TEST(HttpHelpers, CancelFlagStopsBeforeAndDuringTheRequest) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_cancel");
  ASSERT_TRUE(db.created());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  bool cancel = true;
  EXPECT_FALSE(helpers::HttpHead(connection, Server().toDocumentUrl(db.name(), "before"), result, nullptr, &cancel));
  EXPECT_EQ(result.getStatusCode(), 0);
  EXPECT_EQ(result.getErrorText(), "cancelled");
  EXPECT_TRUE(vkhttptest::RequestLog("/" + db.name() + "/before").empty());

  // During: a server that takes the connection and never answers. Another thread
  // sets the flag once the connection is there, as a caller's thread would.
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  bool flag = false;
  int accepted = -1;
  std::thread canceller([&] {
    accepted = accept(silent.fd(), nullptr, nullptr);
    vk::SetCancelFlag(&flag, true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(helpers::HttpHead(connection, vk::Url("http://127.0.0.1:" + std::to_string(silent.port()) + "/during"),
                                 result, nullptr, &flag));
  const long elapsed = MsSince(start);
  silent.stop();  // wakes the canceller should the request never have connected
  canceller.join();
  if (accepted >= 0) close(accepted);
  EXPECT_GE(accepted, 0);
  EXPECT_LT(elapsed, 3000);
  EXPECT_EQ(result.getStatusCode(), 0);
  EXPECT_EQ(result.getErrorText(), "cancelled");
}

TEST(HttpHelpers, OneConnectionKeepsItsLinkAlive) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_alive");
  ASSERT_TRUE(db.created());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(helpers::HttpHead(connection, Server().toDatabaseUrl(db.name()), result, nullptr));
  }
  const vk::vkVariant::vkVariantListImpl log = vkhttptest::RequestLog("/" + db.name(), "HEAD");
  ASSERT_EQ(log.size(), 3u);
  const vk::vkVariant port = log[0].asMap().at("client_port");
  for (const vk::vkVariant& entry : log) EXPECT_EQ(entry.asMap().at("client_port"), port);
}

// Names go out as one segment each, and the server stores exactly the names given.
TEST(HttpHelpers, DatabaseNamesWithSlashAndDocumentIdsReachTheServer) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_names", "/sub");
  ASSERT_TRUE(db.created());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  const std::string encodedDb = vk::Url::EncodeSegment(db.name());
  ASSERT_EQ(encodedDb.find('/'), std::string::npos);

  vk::vkVariant::vkVariantListImpl names;
  ASSERT_TRUE(helpers::HttpGetJson(connection, Server().toDatabaseUrl("_all_dbs"), names, result, nullptr));
  bool listed = false;
  for (const vk::vkVariant& name : names) listed = listed || name.toString() == db.name();
  EXPECT_TRUE(listed) << db.name();

  struct Case {
    std::string id;
    std::string path;  // as it must reach the server, after the database
  };
  const Case cases[] = {
      {"_design/global", "/_design/global"},
      {"_design/a/b", "/_design/a%2Fb"},
      {"_local/mark", "/_local/mark"},
      {"a/b", "/a%2Fb"},
      {"zq.test:projectstatus", "/zq.test:projectstatus"},
      {"sp ace?x#y%z+w", "/sp%20ace%3Fx%23y%25z%2Bw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const vk::Url url = Server().toDocumentUrl(db.name(), c.id);
    EXPECT_EQ(url.getEncodedPath(), Server().toDatabaseUrl(db.name()).getEncodedPath() + c.path);
    const std::string body = R"({"k":1})";
    ASSERT_TRUE(helpers::HttpPutJson(connection, url, body.data(), body.size(), 201, result, nullptr))
        << result.getErrorText();
    vk::vkVariant::vkVariantMapImpl doc;
    ASSERT_TRUE(helpers::HttpGetJson(connection, url, doc, result, nullptr)) << result.getErrorText();
    EXPECT_EQ(doc.value<std::string>("_id", ""), c.id);
    EXPECT_EQ(vkhttptest::RequestLog("/" + encodedDb + c.path, "PUT").size(), 1u);
  }

  // The security object sits at its literal name.
  const std::string security = R"({"admins":{"names":[],"roles":[]},"members":{"names":[],"roles":["r"]}})";
  EXPECT_TRUE(helpers::HttpPutJson(connection, Server().toDocumentUrl(db.name(), "_security"), security.data(),
                                   security.size(), 0, result, nullptr))
      << result.getErrorText();
  EXPECT_EQ(vkhttptest::RequestLog("/" + encodedDb + "/_security", "PUT").size(), 1u);
}

// libcurl resolves dot segments, so an id "." sent as written would address the
// database itself: a deletion of that document would delete the database.
TEST(HttpHelpers, DotDocumentIdsNeverAddressTheDatabase) {
  ZQ_NEED_COUCH();
  ScratchDatabase db("vkhttp_dots");
  ASSERT_TRUE(db.created());
  HttpConnection connection(kNoOptions);
  HttpResult result;
  for (const char* id : {".", "..", "_design/.", "_local/.."}) {
    SCOPED_TRACE(id);
    helpers::HttpDelete(connection, Server().toDocumentUrl(db.name(), id), result, nullptr);
    EXPECT_NE(result.getStatusCode(), 200);
    EXPECT_TRUE(helpers::HttpHead(connection, Server().toDatabaseUrl(db.name()), result, nullptr))
        << result.getStatusCode();
  }
}

}  // namespace
