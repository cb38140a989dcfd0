/*
 * Queues finished bulk bodies and posts them to CouchDB from several threads, keeping one shared
 * failed state. The producer blocks while the queue is full, workers take bodies in order of
 * arrival, and the first failure empties the queue. One condition wakes the workers; the other
 * serves both the producer waiting for room and the caller waiting for the end, so it is signalled
 * with wakeAll.
 */
#include "vkhttp/MultiThreadedDocumentUploader.h"

#include <climits>

#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpHelpers.h"
#include "vkhttp/HttpResult.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkCancelFlag.h"
#include "vksystem/vkLogObject.h"

namespace vk {
namespace couch {

namespace {
constexpr unsigned long kCancelPollMs = 20;

// The first per-document error of a bulk reply ("id: error: reason"), or empty.
std::string FirstDocumentError(const std::string& reply) {
  vkVariant::vkVariantListImpl items;
  // A reply that cannot be read as an array counts as a failure, since nothing then shows that the
  // documents were stored.
  if (!vk::json::Json2Variant::Convert(reply, items)) return "the answer is not a JSON array";
  for (const vkVariant& item : items) {
    const vkVariant::vkVariantMapImpl* entry = item.mapPtr();
    if (!entry) return "the answer is not a list of objects";
    auto error = entry->find("error");
    if (error == entry->end()) continue;
    auto text = [entry](const char* key) {
      auto it = entry->find(key);
      return it == entry->end() ? std::string() : it->second.toString();
    };
    // Gives for example "doc1: conflict: Document update conflict.", or "doc1: conflict" without a
    // reason.
    return text("id") + ": " + text("error") + (text("reason").empty() ? "" : ": " + text("reason"));
  }
  return std::string();
}
}  // namespace

class MultiThreadedDocumentUploader::Worker : public vk::vkThread {
 public:
  explicit Worker(MultiThreadedDocumentUploader& owner) : mOwner(owner) {}
  ~Worker() override { waitThread(ULONG_MAX); }

 protected:
  void run() override { mOwner.work(); }

 private:
  MultiThreadedDocumentUploader& mOwner;
};

MultiThreadedDocumentUploader::MultiThreadedDocumentUploader(const CouchConnectionParameters& parameters,
                                                             const std::string& database, int threadCount)
    : mParameters(parameters), mDatabase(database) {
  const int count = threadCount > 0 ? threadCount : 1;
  // Four threads allow eight waiting bodies, besides the up to four being sent.
  mQueueLimit = 2 * static_cast<size_t>(count);
  for (int i = 0; i < count; ++i) {
    mWorkers.push_back(std::make_unique<Worker>(*this));
    mWorkers.back()->startThread(vk::vkThread::InheritPriority, "docuploader", 0);
  }
}

MultiThreadedDocumentUploader::~MultiThreadedDocumentUploader() {
  // Must come before mQuit is set: a worker that sees mQuit returns even if bodies are still
  // queued.
  waitForEnd(nullptr);
  {
    vk::vkMutexLocker locker(mMutex);
    mQuit = true;
    mWorkAvailable.wakeAll();
  }
  mWorkers.clear();
}

bool MultiThreadedDocumentUploader::sendBatch(std::string& body) {
  vk::vkMutexLocker locker(mMutex);
  while (!mFailed && mQueue.size() >= mQueueLimit) mRoomOrDone.wait(mMutex, ULONG_MAX);
  // Tested again after the wait, because a failure also ends it.
  if (mFailed) return false;
  mQueue.emplace_back();
  // Swapping with the new empty entry hands the text over without copying and leaves the caller's
  // string empty.
  mQueue.back().swap(body);
  mWorkAvailable.wakeOne();
  return true;
}

bool MultiThreadedDocumentUploader::waitForEnd(const bool* cancelFlag) {
  vk::vkMutexLocker locker(mMutex);
  bool cancelled = false;
  // An empty queue is not enough: a body already taken may still be on its way.
  while (!mQueue.empty() || mInFlight > 0) {
    if (!cancelled && vk::IsCancelled(cancelFlag)) {
      cancelled = true;
      mQueue.clear();
      // Emptying the queue made room, so a producer blocked in sendBatch has to be woken.
      mRoomOrDone.wakeAll();
      continue;
    }
    mRoomOrDone.wait(mMutex, cancelFlag ? kCancelPollMs : ULONG_MAX);
  }
  return !mFailed && !cancelled;
}

void MultiThreadedDocumentUploader::fail(const std::string& error) {
  vk::vkMutexLocker locker(mMutex);
  if (!mFailed) vk::vkCritical() << "Bulk upload to " << mDatabase << " failed: " << error;
  mFailed = true;
  // No wake-up is needed here: work() signals mRoomOrDone right after, once it has lowered
  // mInFlight.
  mQueue.clear();
}

void MultiThreadedDocumentUploader::work() {
  vk::http::HttpConnection connection({});
  const vk::Url url = mParameters.toDatabaseUrl(mDatabase).toUrl("_bulk_docs");
  std::string body;
  for (;;) {
    {
      vk::vkMutexLocker locker(mMutex);
      while (!mQuit && mQueue.empty()) mWorkAvailable.wait(mMutex, ULONG_MAX);
      if (mQuit) return;
      body.swap(mQueue.front());
      mQueue.pop_front();
      // Raised under the same lock that removes the body, so waitForEnd cannot find both the queue
      // empty and nothing in flight while it is unsent.
      ++mInFlight;
      mRoomOrDone.wakeAll();
    }
    vk::http::HttpHelpers::HttpResult result;
    if (!vk::http::HttpHelpers::HttpPostJson(connection, url, body.data(), body.size(), 201, result, nullptr)) {
      fail(result.getErrorText() + " " + result.getLoggableAnswerText());
    } else {
      const std::string error = FirstDocumentError(result.getAnswerText());
      if (!error.empty()) fail(error);
    }
    body.clear();
    vk::vkMutexLocker locker(mMutex);
    // Comes after any call of fail, so a waiter released by this count already sees mFailed.
    --mInFlight;
    mRoomOrDone.wakeAll();
  }
}

}  // namespace couch
}  // namespace vk
