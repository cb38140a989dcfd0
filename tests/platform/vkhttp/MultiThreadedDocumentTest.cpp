#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "common/CapturingLog.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "vkhttp/MultiThreadedDocumentGetter.h"
#include "vkhttp/MultiThreadedDocumentUploader.h"

namespace {

using vk::couch::MultiThreadedDocumentGetter;
using vk::couch::MultiThreadedDocumentUploader;
using vkhttptest::ScratchDatabase;
using vkhttptest::Server;

struct Answers {
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::map<std::string, vk::vkVariant::vkVariantMapImpl> documents;
  std::map<std::string, std::string> errors;
  bool cancelAtFirst = false;
  std::atomic<bool> waitReturned{false};
  std::atomic<int> lateCallbacks{0};
};

void Record(MultiThreadedDocumentGetter* getter, const std::string& id, const vk::vkVariant::vkVariantMapImpl& document,
            const std::string& error, MultiThreadedDocumentGetter::DocumentResult result, void* user, void*) {
  auto* answers = static_cast<Answers*>(user);
  if (answers->waitReturned) ++answers->lateCallbacks;
  std::lock_guard<std::mutex> lock(answers->mutex);
  ++answers->calls[id];
  if (result == MultiThreadedDocumentGetter::DocumentDelivered)
    answers->documents[id] = document;
  else
    answers->errors[id] = error;
  if (answers->cancelAtFirst) getter->cancel();
}

bool Upload(const std::string& database, const std::string& body) {
  MultiThreadedDocumentUploader uploader(Server(), database, 1);
  std::string text = body;
  return uploader.sendBatch(text) && uploader.waitForEnd();
}

std::string NumberedDocs(int from, int to) {
  std::string body = R"({"new_edits":false,"docs":[)";
  for (int i = from; i < to; ++i) {
    if (i > from) body += ",";
    body += R"({"_id":"d)" + std::to_string(i) + R"(","_rev":"3-abc","ts":)" + std::to_string(9007199254740000 + i) +
            R"(,"n":)" + std::to_string(i) + "}";
  }
  return body + "]}";
}

class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zqtest::CouchConfigured()) GTEST_SKIP() << "no CouchDB-compatible test server";
    ASSERT_TRUE(db.created());
  }
  ScratchDatabase db{"mtdocs"};
};

TEST_F(DocumentsTest, GetterAnswersEveryIdOnceAndReportsMissingOnes) {
  ASSERT_TRUE(Upload(db.name(), NumberedDocs(0, 120)));
  Answers answers;
  {
    MultiThreadedDocumentGetter getter(Server(), db.name(), Record, &answers, nullptr, nullptr, 4, 7);
    std::list<std::string> ids;
    for (int i = 0; i < 120; ++i) ids.push_back("d" + std::to_string(i));
    ids.push_back("d0");  // asked twice while pending: answered once
    getter.requestDocuments(ids);
    getter.requestDocuments({});
    EXPECT_TRUE(getter.waitUntilAllJobsAreDone());
    answers.waitReturned = true;
    getter.requestDocuments({"missing", "d5"});
    EXPECT_FALSE(getter.waitUntilAllJobsAreDone());
  }
  EXPECT_EQ(answers.lateCallbacks, 2);  // only the second request's own answers
  EXPECT_EQ(answers.documents.size(), 120u);
  EXPECT_EQ(answers.calls["d0"], 1);
  EXPECT_EQ(answers.calls["d5"], 2);
  const vk::vkVariant& ts = answers.documents["d7"]["ts"];
  EXPECT_EQ(ts.type(), vk::vkVariant::Integer);
  EXPECT_EQ(ts.toInteger(), 9007199254740007);
  EXPECT_EQ(answers.documents["d7"]["_rev"].toString(), "3-abc");
  ASSERT_EQ(answers.errors.count("missing"), 1u);
  EXPECT_EQ(answers.errors["missing"].rfind("not_found", 0), 0u) << answers.errors["missing"];
}

TEST_F(DocumentsTest, GetterReportsAFailedRequestForEachOfItsIds) {
  ASSERT_TRUE(Upload(db.name(), NumberedDocs(0, 3)));
  vkhttptest::Fault fault(R"({"path":"/)" + db.name() + R"(/_bulk_get","status":500})");
  ASSERT_TRUE(fault.active());
  Answers answers;
  MultiThreadedDocumentGetter getter(Server(), db.name(), Record, &answers, nullptr, nullptr, 2, 50);
  getter.requestDocuments({"d0", "d1", "d2"});
  EXPECT_FALSE(getter.waitUntilAllJobsAreDone());
  EXPECT_EQ(answers.errors.size(), 3u);
  EXPECT_TRUE(answers.documents.empty());
}

TEST_F(DocumentsTest, CancelFromACallbackStopsTheGetterAndFailsTheWait) {
  ASSERT_TRUE(Upload(db.name(), NumberedDocs(0, 200)));
  Answers answers;
  answers.cancelAtFirst = true;
  MultiThreadedDocumentGetter getter(Server(), db.name(), Record, &answers, nullptr, nullptr, 3, 1);
  std::list<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back("d" + std::to_string(i));
  getter.requestDocuments(ids);
  EXPECT_FALSE(getter.waitUntilAllJobsAreDone());
  answers.waitReturned = true;
  getter.requestDocuments({"d1"});  // queues nothing once cancelled
  EXPECT_FALSE(getter.waitUntilAllJobsAreDone());
  EXPECT_EQ(answers.lateCallbacks, 0);
  EXPECT_LE(answers.calls.size(), 3u);  // at most the requests under way when it stopped
}

TEST_F(DocumentsTest, UploaderStoresEveryBatchAndItsDestructorWaits) {
  {
    MultiThreadedDocumentUploader uploader(Server(), db.name(), 2);
    for (int batch = 0; batch < 20; ++batch) {
      std::string body = NumberedDocs(batch * 10, batch * 10 + 10);
      ASSERT_TRUE(uploader.sendBatch(body));
      EXPECT_TRUE(body.empty());
    }
  }  // no waitForEnd: destruction must not lose what was accepted
  Answers answers;
  MultiThreadedDocumentGetter getter(Server(), db.name(), Record, &answers, nullptr, nullptr, 2);
  std::list<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back("d" + std::to_string(i));
  getter.requestDocuments(ids);
  EXPECT_TRUE(getter.waitUntilAllJobsAreDone());
  EXPECT_EQ(answers.documents.size(), 200u);
}

TEST_F(DocumentsTest, UploaderFailsOnARefusedBatchOrDocument) {
  ASSERT_TRUE(Upload(db.name(), NumberedDocs(0, 1)));
  zqtest::CapturingLog log;
  {
    // A per-document conflict in a batch that makes new revisions.
    MultiThreadedDocumentUploader uploader(Server(), db.name(), 2);
    std::string body = R"({"docs":[{"_id":"fresh"},{"_id":"d0","n":5}]})";
    ASSERT_TRUE(uploader.sendBatch(body));
    EXPECT_FALSE(uploader.waitForEnd());
    std::string more = R"({"docs":[{"_id":"later"}]})";
    EXPECT_FALSE(uploader.sendBatch(more));
    EXPECT_FALSE(more.empty());
  }
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Bulk upload to " + db.name() + " failed: d0: conflict"));
  vkhttptest::Fault fault(R"({"path":"/)" + db.name() + R"(/_bulk_docs","status":500})");
  ASSERT_TRUE(fault.active());
  EXPECT_FALSE(Upload(db.name(), NumberedDocs(5, 6)));
}

}  // namespace
