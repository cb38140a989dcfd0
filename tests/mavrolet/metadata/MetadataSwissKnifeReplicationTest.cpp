// CouchDB replications between databases of the CouchDB-compatible test server,
// the remote end addressed by its full URL as a distant server would be.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MetadataTestSupport.h"
#include "common/CapturingLog.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"

namespace {

using namespace metadatatest;
using zq::deployment::MetadataSwissKnife;

const std::string kInjected = "{\"error\":\"injected\",\"reason\":\"forced by the test\"}";

vk::Url RemoteUrl(const std::string& database) { return Server().toDatabaseUrl(database); }

bool HasDocument(const std::string& database, const std::string& id) {
  vk::vkVariant::vkVariantMapImpl document;
  return GetDocument(database, id, document);
}

// The JSON bodies of the logged requests on a path whose field `key` holds `value`
// (the tests beside this one may send requests on the same path).
std::vector<vk::vkVariant::vkVariantMapImpl> Bodies(const std::string& path, const std::string& method,
                                                    const std::string& key, const std::string& value) {
  std::vector<vk::vkVariant::vkVariantMapImpl> bodies;
  for (const vk::vkVariant& entry : RequestLog(path, method)) {
    vk::vkVariant::vkVariantMapImpl body;
    if (vk::json::Json2Variant::Convert(entry.asMap().value<std::string>("body", ""), body) &&
        body.value<std::string>(key, "") == value) {
      bodies.push_back(body);
    }
  }
  return bodies;
}

TEST(MetadataSwissKnifeReplication, PunctualPullCopiesTheRemoteDatabase) {
  ZQ_NEED_COUCH();
  ScratchDatabase remote("mrep");
  ScratchDatabase local("mrep");
  ASSERT_TRUE(remote.created() && local.created());
  ASSERT_TRUE(PutDocument(remote.name(), "doc1", "{\"type\":\"conf\"}"));
  ASSERT_TRUE(PutDocument(remote.name(), "doc2", "{\"type\":\"user\"}"));

  MetadataSwissKnife knife = Knife();
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.punctualReplication(RemoteUrl(remote.name()), local.name(), true, ""));
  EXPECT_TRUE(HasDocument(local.name(), "doc1"));
  EXPECT_TRUE(HasDocument(local.name(), "doc2"));
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());

  std::vector<vk::vkVariant::vkVariantMapImpl> bodies = Bodies("/_replicate", "POST", "target", local.name());
  ASSERT_EQ(bodies.size(), 1u);
  vk::vkVariant::vkVariantMapImpl expected;
  expected["cancel"] = false;
  expected["continuous"] = false;
  expected["create_target"] = false;
  expected["source"] = RemoteUrl(remote.name()).toEncodedUrl();
  expected["target"] = local.name();
  EXPECT_EQ(bodies[0], expected);
}

TEST(MetadataSwissKnifeReplication, PunctualPushThroughTheProjectFilter) {
  ZQ_NEED_COUCH();
  ScratchDatabase local("mrep");
  ScratchDatabase remote("mrep");
  ASSERT_TRUE(local.created() && remote.created());
  ASSERT_TRUE(PutDocument(local.name(), "_design/global", ReadResource(":/couchdb/design/global.json")));
  ASSERT_TRUE(PutDocument(local.name(), "conf", "{\"type\":\"conf\"}"));
  ASSERT_TRUE(PutDocument(local.name(), "untyped", "{\"a\":1}"));
  ASSERT_TRUE(PutDocument(local.name(), "user", "{\"type\":\"user\"}"));

  MetadataSwissKnife knife = Knife();
  ASSERT_TRUE(
      knife.punctualReplication(RemoteUrl(remote.name()), local.name(), false, "global/prj_replication_filter"));
  EXPECT_TRUE(HasDocument(remote.name(), "conf"));
  EXPECT_TRUE(HasDocument(remote.name(), "untyped"));
  EXPECT_FALSE(HasDocument(remote.name(), "user"));
  EXPECT_FALSE(HasDocument(remote.name(), "_design/global"));

  std::vector<vk::vkVariant::vkVariantMapImpl> bodies = Bodies("/_replicate", "POST", "source", local.name());
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value<std::string>("target", ""), RemoteUrl(remote.name()).toEncodedUrl());
  EXPECT_EQ(bodies[0].value<std::string>("filter", ""), "global/prj_replication_filter");
}

TEST(MetadataSwissKnifeReplication, PunctualFailuresAndItsLongTimeOut) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  const std::string path = "/" + segment + "/_replicate";
  MetadataSwissKnife knife = Knife(PrivateServer(segment));
  {
    Fault fault(AnswerSpec(path, 500, kInjected, "POST"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.punctualReplication(RemoteUrl("remote"), "local", true, ""));
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{"Fail to run punctual replication injected: forced by the test"});
  }
  {
    Fault fault(DropSpec(path, "POST"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.punctualReplication(RemoteUrl("remote"), "local", true, ""));
    std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Fail to run punctual replication ", 0), 0u);
    EXPECT_GT(critical[0].size(), std::string("Fail to run punctual replication ").size());
  }
  {
    // A replicator that quotes the remote address in its reason must not bring the
    // remote's password into the log.
    vk::Url remote("http://reader:s3cret@192.0.2.1:5984/source");
    Fault fault(AnswerSpec(path, 404,
                           "{\"error\":\"db_not_found\",\"reason\":\"could not open " + remote.toEncodedUrl() +
                               "\"}",
                           "POST"));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.punctualReplication(remote, "local", true, ""));
    std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Fail to run punctual replication db_not_found: could not open http://reader:", 0), 0u)
        << critical[0];
    EXPECT_EQ(critical[0].find("s3cret"), std::string::npos) << critical[0];
  }
  {
    // The server answers a one-time replication only once it is done: a slow
    // answer is no failure.
    Fault fault("{\"method\":\"POST\",\"path\":" + Quoted(path) +
                ",\"delay_ms\":1500,\"status\":200,\"body\":{\"ok\":true}}");
    zqtest::CapturingLog log;
    EXPECT_TRUE(knife.punctualReplication(RemoteUrl("remote"), "local", true, ""));
    EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
  }
}

TEST(MetadataSwissKnifeReplication, PermanentReplicationRunsIsFollowedAndDestroyed) {
  ZQ_NEED_COUCH();
  ScratchDatabase remote("mrep");
  ScratchDatabase local("mrep");
  ASSERT_TRUE(remote.created() && local.created());
  ASSERT_TRUE(PutDocument(remote.name(), "first", "{\"type\":\"conf\"}"));
  const std::string id = zqtest::UniqueName("mrep");
  const std::string documentPath = "/_replicator/" + id;

  MetadataSwissKnife knife = Knife();
  zqtest::CapturingLog log;
  ASSERT_TRUE(knife.createPermanentReplication(id, RemoteUrl(remote.name()), local.name(), "reader", true, ""));

  std::vector<vk::vkVariant::vkVariantMapImpl> bodies = Bodies("/_replicator", "POST", "_id", id);
  ASSERT_EQ(bodies.size(), 1u);
  vk::vkVariant::vkVariantMapImpl expected;
  expected["_id"] = id;
  expected["cancel"] = false;
  expected["continuous"] = true;
  expected["create_target"] = false;
  expected["source"] = RemoteUrl(remote.name()).toEncodedUrl();
  expected["target"] = local.name();
  expected["user_ctx"] = vk::vkVariant::vkVariantMapImpl{{"roles", vk::vkVariant::vkVariantListImpl{"reader"}}};
  EXPECT_EQ(bodies[0], expected);

  EXPECT_TRUE(WaitFor([&] { return HasDocument(local.name(), "first"); }));
  // Continuous: later documents follow.
  ASSERT_TRUE(PutDocument(remote.name(), "second", "{\"type\":\"conf\"}"));
  EXPECT_TRUE(WaitFor([&] { return HasDocument(local.name(), "second"); }));

  bool notFound = true;
  bool inError = true;
  std::string errorText = "old";
  unsigned long sequence = 0;
  EXPECT_TRUE(WaitFor([&] {
    return knife.getPermanentReplicationInfo(id, notFound, inError, errorText, &sequence) && sequence >= 2;
  }));
  EXPECT_FALSE(notFound);
  EXPECT_FALSE(inError);
  EXPECT_EQ(errorText, "");
  EXPECT_GE(sequence, 2u);

  ASSERT_TRUE(ForceReplicationError(id, "remote gone"));
  EXPECT_TRUE(knife.getPermanentReplicationInfo(id, notFound, inError, errorText, &sequence));
  EXPECT_FALSE(notFound);
  EXPECT_TRUE(inError);
  EXPECT_EQ(errorText, "remote gone");
  EXPECT_EQ(sequence, 0u);

  EXPECT_TRUE(knife.destroyPermanentReplication(id));
  EXPECT_FALSE(HasDocument("_replicator", id));
  EXPECT_TRUE(knife.getPermanentReplicationInfo(id, notFound, inError, errorText, &sequence));
  EXPECT_TRUE(notFound);
  EXPECT_FALSE(inError);

  // Nothing left to destroy: no deletion is sent.
  const size_t puts = RequestLog(documentPath, "PUT").size();
  EXPECT_TRUE(knife.destroyPermanentReplication(id));
  EXPECT_EQ(RequestLog(documentPath, "PUT").size(), puts);
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty());
}

TEST(MetadataSwissKnifeReplication, CreatingUnderAnExistingIdReplacesTheReplication) {
  ZQ_NEED_COUCH();
  ScratchDatabase first("mrep");
  ScratchDatabase second("mrep");
  ScratchDatabase local("mrep");
  ASSERT_TRUE(first.created() && second.created() && local.created());
  const std::string id = zqtest::UniqueName("mrep");
  MetadataSwissKnife knife = Knife();
  ASSERT_TRUE(knife.createPermanentReplication(id, RemoteUrl(first.name()), local.name(), "r", true, ""));
  // The replicator writes its state into the document once it runs it; a deletion
  // sent between our read and that write would meet a newer revision.
  ASSERT_TRUE(WaitFor([&] {
    bool notFound = false;
    bool inError = false;
    std::string errorText;
    return knife.getPermanentReplicationInfo(id, notFound, inError, errorText, nullptr) && !notFound &&
           errorText.empty();
  }));
  ASSERT_TRUE(knife.createPermanentReplication(id, RemoteUrl(second.name()), local.name(), "r", false,
                                               "global/prj_replication_filter"));
  vk::vkVariant::vkVariantMapImpl document;
  ASSERT_TRUE(GetDocument("_replicator", id, document));
  EXPECT_EQ(document.value<std::string>("source", ""), local.name());
  EXPECT_EQ(document.value<std::string>("target", ""), RemoteUrl(second.name()).toEncodedUrl());
  EXPECT_EQ(document.value<std::string>("filter", ""), "global/prj_replication_filter");
  // The old document was deleted with its revision before the new one was posted.
  vk::vkVariant::vkVariantListImpl puts = RequestLog("/_replicator/" + id, "PUT");
  ASSERT_EQ(puts.size(), 1u);
  vk::vkVariant::vkVariantMapImpl deletion;
  ASSERT_TRUE(vk::json::Json2Variant::Convert(puts[0].asMap().value<std::string>("body", ""), deletion));
  EXPECT_EQ(deletion.value<std::string>("_id", ""), id);
  EXPECT_FALSE(deletion.value<std::string>("_rev", "").empty());
  EXPECT_EQ(deletion.at("_deleted"), vk::vkVariant(true));
  EXPECT_TRUE(knife.destroyPermanentReplication(id));
}

TEST(MetadataSwissKnifeReplication, CreatePermanentReportsARefusedDocument) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  Fault fault(AnswerSpec("/" + segment + "/_replicator", 409,
                         "{\"error\":\"conflict\",\"reason\":\"Document update conflict.\"}", "POST"));
  MetadataSwissKnife knife = Knife(PrivateServer(segment));
  zqtest::CapturingLog log;
  EXPECT_FALSE(knife.createPermanentReplication("rep", RemoteUrl("remote"), "local", "r", true, ""));
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"Fail to create replication link conflict: Document update conflict. "
                                     "{\"error\":\"conflict\",\"reason\":\"Document update conflict.\"}\n"});
}

// The replication document carries the remote's password; a server that quotes
// the document, or the remote address, in its answer must not bring it into the log.
TEST(MetadataSwissKnifeReplication, CreatePermanentNeverLogsTheRemotesPassword) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  const vk::Url remote("http://reader:s3cret@192.0.2.1:5984/source");
  const std::string quoted = Quoted(remote.toEncodedUrl());
  const std::string answers[] = {
      // an error object whose reason quotes the address
      "{\"error\":\"forbidden\",\"reason\":\"could not open " + remote.toEncodedUrl() + "\"}",
      // the document echoed back
      "{\"error\":\"bad_request\",\"doc\":{\"_id\":\"rep\",\"source\":" + quoted +
          ",\"target\":\"local\",\"continuous\":true}}",
      // not an error object at all
      "{\"rejected\":[" + quoted + "]}",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    Fault fault(AnswerSpec("/" + segment + "/_replicator", 400, answer, "POST"));
    ASSERT_TRUE(fault.active());
    MetadataSwissKnife knife = Knife(PrivateServer(segment));
    zqtest::CapturingLog log;
    EXPECT_FALSE(knife.createPermanentReplication("rep", remote, "local", "r", true, ""));
    const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Fail to create replication link ", 0), 0u) << critical[0];
    EXPECT_NE(critical[0].find("http://reader:*****@192.0.2.1:5984/source"), std::string::npos) << critical[0];
    for (const auto& entry : log.entries()) EXPECT_EQ(entry.text.find("s3cret"), std::string::npos) << entry.text;
  }
}

// The forms in which a server's text quotes an address: as sent, with its slashes
// escaped as JSON writes them (once, and again for a JSON text quoted in another),
// and with the user part percent-encoded whole.
const std::string kQuotedAddresses[] = {
    R"(http://reader:s3cret@192.0.2.1:5984/source)",
    R"(http:\/\/reader:s3cret@192.0.2.1:5984\/source)",
    R"(http:\\\/\\\/reader:s3cret@192.0.2.1:5984\\\/source)",
    R"(http://reader%3As3cret@192.0.2.1:5984/source)",
};

std::string Masked(std::string address) { return address.replace(address.find("s3cret"), 6, "*****"); }

// Each text of a server that reaches a log line or a caller: the error text, the
// loggable answer text and the replicator's reason. The answers are sent as they
// are written here, so the forms reach the client unchanged.
TEST(MetadataSwissKnifeReplication, NoFormOfAQuotedAddressBringsItsPasswordOut) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  const vk::Url remote("http://reader:s3cret@192.0.2.1:5984/source");
  MetadataSwissKnife knife = Knife(PrivateServer(segment));
  for (const std::string& address : kQuotedAddresses) {
    SCOPED_TRACE(address);
    zqtest::CapturingLog log;
    {
      Fault fault(AnswerSpec("/" + segment + "/_replicate", 404,
                             Quoted("{\"error\":\"db_not_found\",\"reason\":" + Quoted("could not open " + address) + "}"),
                             "POST"));
      ASSERT_TRUE(fault.active());
      EXPECT_FALSE(knife.punctualReplication(remote, "local", true, ""));
    }
    {
      // Outside the error's reason: only the answer text holds it.
      Fault fault(AnswerSpec("/" + segment + "/_replicator", 400,
                             Quoted("{\"error\":\"bad_request\",\"doc\":{\"source\":\"" + address + "\"}}"), "POST"));
      ASSERT_TRUE(fault.active());
      EXPECT_FALSE(knife.createPermanentReplication("rep", remote, "local", "r", true, ""));
    }
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              (std::vector<std::string>{
                  "Fail to run punctual replication db_not_found: could not open " + Masked(address),
                  "Fail to create replication link bad_request {\"error\":\"bad_request\",\"doc\":{\"source\":\"" +
                      Masked(address) + "\"}}"}));
    EXPECT_FALSE(LogHolds(log, "s3cret"));
    {
      Fault fault(AnswerSpec("/" + segment + "/_replicator/rep", 200,
                             Quoted("{\"_id\":\"rep\",\"_replication_state\":\"error\",\"_replication_state_reason\":" +
                                    Quoted("could not open " + address) + "}"),
                             "GET"));
      ASSERT_TRUE(fault.active());
      bool notFound = true;
      bool inError = false;
      std::string errorText;
      EXPECT_TRUE(knife.getPermanentReplicationInfo("rep", notFound, inError, errorText, nullptr));
      EXPECT_FALSE(notFound);
      EXPECT_TRUE(inError);
      EXPECT_EQ(errorText, "could not open " + Masked(address));
    }
  }
}

TEST(MetadataSwissKnifeReplication, DestroyPermanentAcceptsEveryWrittenDeletion) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  const std::string path = "/" + segment + "/_replicator/rep";
  struct Case {
    std::string getFault;
    std::string putFault;
    bool destroyed;
    size_t puts;  // at least: the transport may send a request again on a fresh connection after a drop
  };
  const std::string existing = AnswerSpec(path, 200, "{\"_id\":\"rep\",\"_rev\":\"3-abc\"}", "GET");
  const Case cases[] = {
      {AnswerSpec(path, 404, "{\"error\":\"not_found\"}", "GET"), "", true, 0},
      {AnswerSpec(path, 500, kInjected, "GET"), "", false, 0},
      {DropSpec(path, "GET"), "", false, 0},
      {existing, AnswerSpec(path, 200, "{\"ok\":true}", "PUT"), true, 1},
      {existing, AnswerSpec(path, 201, "{\"ok\":true}", "PUT"), true, 1},
      {existing, AnswerSpec(path, 202, "{\"ok\":true}", "PUT"), true, 1},
      {existing, AnswerSpec(path, 409, "{\"error\":\"conflict\"}", "PUT"), false, 1},
      {existing, DropSpec(path, "PUT"), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.getFault + " " + c.putFault);
    Fault get(c.getFault);
    std::unique_ptr<Fault> put;
    if (!c.putFault.empty()) put = std::make_unique<Fault>(c.putFault);
    const size_t putsBefore = RequestLog(path, "PUT").size();
    zqtest::CapturingLog log;
    MetadataSwissKnife knife = Knife(PrivateServer(segment));
    EXPECT_EQ(knife.destroyPermanentReplication("rep"), c.destroyed);
    vk::vkVariant::vkVariantListImpl puts = RequestLog(path, "PUT");
    ASSERT_GE(puts.size() - putsBefore, c.puts);
    if (c.puts == 0) {
      EXPECT_EQ(puts.size(), putsBefore);
    }
    for (size_t i = putsBefore; i < puts.size(); ++i) {
      const std::string text = puts[i].asMap().value<std::string>("body", "");
      if (text.empty()) continue;  // dropped before the body was read
      vk::vkVariant::vkVariantMapImpl body;
      ASSERT_TRUE(vk::json::Json2Variant::Convert(text, body));
      EXPECT_EQ(body, (vk::vkVariant::vkVariantMapImpl{{"_id", "rep"}, {"_rev", "3-abc"}, {"_deleted", true}}));
    }
    EXPECT_TRUE(log.entries().empty());
  }
}

TEST(MetadataSwissKnifeReplication, PermanentReplicationInfoResults) {
  ZQ_NEED_COUCH();
  const std::string segment = zqtest::UniqueName("srv");
  const std::string documentPath = "/" + segment + "/_replicator/rep";
  const std::string tasksPath = "/" + segment + "/_active_tasks";
  const std::string triggered =
      AnswerSpec(documentPath, 200, "{\"_replication_state\":\"triggered\",\"_replication_id\":\"abc\"}", "GET");
  auto tasks = [&](const std::string& json) { return AnswerSpec(tasksPath, 200, json, "GET"); };
  struct Case {
    std::string name;
    std::string documentFault;
    std::string tasksFault;  // empty: none
    bool askSequence;
    bool result;
    bool notFound;
    bool inError;
    std::string errorText;
    unsigned long sequence;
  };
  const Case cases[] = {
      {"no document", AnswerSpec(documentPath, 404, "{\"error\":\"not_found\"}", "GET"), "", true, true, true, false,
       "", 0},
      {"document unreadable", AnswerSpec(documentPath, 500, kInjected, "GET"), "", true, false, false, false, "", 0},
      {"document dropped", DropSpec(documentPath, "GET"), "", true, false, false, false, "", 0},
      {"triggered, no sequence asked", triggered, tasks("[]"), false, true, false, false, "", 99},
      {"triggered, first matching task", triggered,
       tasks("[{\"replication_id\":\"abc\",\"checkpointed_source_seq\":5},7,"
             "{\"replication_id\":\"abc+continuous\",\"checkpointed_source_seq\":42},"
             "{\"replication_id\":\"abc+continuous\",\"checkpointed_source_seq\":43}]"),
       true, true, false, false, "", 42},
      {"triggered, sequence as digits", triggered,
       tasks("[{\"replication_id\":\"abc+continuous\",\"checkpointed_source_seq\":\"17\"}]"), true, true, false,
       false, "", 17},
      {"triggered, sequence not a number", triggered,
       tasks("[{\"replication_id\":\"abc+continuous\",\"checkpointed_source_seq\":\"12-g1AAAA\"}]"), true, true,
       false, false, "", 0},
      {"triggered, negative sequence", triggered,
       tasks("[{\"replication_id\":\"abc+continuous\",\"checkpointed_source_seq\":-3}]"), true, true, false, false,
       "", 0},
      {"triggered, no matching task", triggered, tasks("[{\"replication_id\":\"abc\"}]"), true, true, false, false,
       "", 0},
      {"triggered, tasks unreadable", triggered, AnswerSpec(tasksPath, 500, kInjected, "GET"), true, false, false,
       false, "Fail to retrieve couchdb active task list", 0},
      {"triggered, tasks not an array", triggered, tasks("{\"a\":1}"), true, false, false, false,
       "Fail to retrieve couchdb active task list", 0},
      {"error",
       AnswerSpec(documentPath, 200, "{\"_replication_state\":\"error\",\"_replication_state_reason\":\"x y\"}",
                  "GET"),
       "", true, true, false, true, "x y", 0},
      {"completed", AnswerSpec(documentPath, 200, "{\"_replication_state\":\"completed\"}", "GET"), "", true, true,
       false, false, "Unknown replication statuscompleted", 0},
      {"no state", AnswerSpec(documentPath, 200, "{\"_id\":\"rep\"}", "GET"), "", true, true, false, false,
       "Unknown replication status", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault document(c.documentFault);
    std::unique_ptr<Fault> activeTasks;
    if (!c.tasksFault.empty()) activeTasks = std::make_unique<Fault>(c.tasksFault);
    const size_t taskRequestsBefore = RequestLog(tasksPath).size();
    bool notFound = !c.notFound;
    bool inError = !c.inError;
    std::string errorText = "old";
    unsigned long sequence = 99;
    zqtest::CapturingLog log;
    MetadataSwissKnife knife = Knife(PrivateServer(segment));
    EXPECT_EQ(knife.getPermanentReplicationInfo("rep", notFound, inError, errorText,
                                                c.askSequence ? &sequence : nullptr),
              c.result);
    EXPECT_EQ(notFound, c.notFound);
    EXPECT_EQ(inError, c.inError);
    EXPECT_EQ(errorText, c.errorText);
    EXPECT_EQ(sequence, c.sequence);
    if (!c.askSequence) {
      EXPECT_EQ(RequestLog(tasksPath).size(), taskRequestsBefore);
    }
    EXPECT_TRUE(log.entries().empty());
  }
}

}  // namespace
