/*
 * Spreads document ids over a pool of threads that fetch them in groups from CouchDB and answer
 * them through the caller's callback. Callers put ids into a sorted set under one mutex; a worker
 * takes a group out, posts it with the lock released, sorts the reply by id and then walks the
 * group to call back. A count of unanswered ids, lowered only after a whole group, tells the
 * waiting side when to return. Stopping and quitting are separate flags: a stopped pool keeps its
 * threads until the destructor ends them.
 */
#include "vkhttp/MultiThreadedDocumentGetter.h"

#include <climits>
#include <map>

#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpHelpers.h"
#include "vkhttp/HttpResult.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkCancelFlag.h"

namespace vk {
namespace couch {

namespace {
// How often a wait given a cancel flag looks at it.
constexpr unsigned long kCancelPollMs = 20;

// Turns one error object of the reply into text: {"error":"not_found","reason":"missing"} gives
// "not_found: missing". Members that are absent or not strings count as empty, and a missing
// "error" is replaced by the word "error", so the result is never empty.
std::string ErrorText(const vkVariant::vkVariantMapImpl& error) {
  auto text = [&error](const char* key) {
    auto it = error.find(key);
    return it != error.end() && it->second.isString() ? it->second.asString() : std::string();
  };
  const std::string reason = text("reason");
  const std::string name = text("error").empty() ? std::string("error") : text("error");
  return reason.empty() ? name : name + ": " + reason;
}
}  // namespace

class MultiThreadedDocumentGetter::Worker : public vk::vkThread {
 public:
  explicit Worker(MultiThreadedDocumentGetter& owner) : mOwner(owner) {}
  // Joins here, while the thread object is still whole, because run() may still be executing when
  // the pool drops the worker.
  ~Worker() override { waitThread(ULONG_MAX); }

 protected:
  void run() override { mOwner.work(); }

 private:
  MultiThreadedDocumentGetter& mOwner;
};

MultiThreadedDocumentGetter::MultiThreadedDocumentGetter(const CouchConnectionParameters& parameters,
                                                         const std::string& database, DocumentCallback callback,
                                                         void* userData, ThreadStartCallback threadStart,
                                                         ThreadEndCallback threadEnd, int threadCount,
                                                         unsigned idsPerRequest, DocContent content)
    : mParameters(parameters),
      mDatabase(database),
      mCallback(callback),
      mUserData(userData),
      mThreadStart(threadStart),
      mThreadEnd(threadEnd),
      mIdsPerRequest(idsPerRequest > 0 ? idsPerRequest : 1),
      mContent(content) {
  // Zero or negative counts still give one thread, just as a group size of 0 became 1 above; with
  // a group size of 0 work() would take no ids and the count would never fall.
  const int count = threadCount > 0 ? threadCount : 1;
  for (int i = 0; i < count; ++i) {
    mWorkers.push_back(std::make_unique<Worker>(*this));
    mWorkers.back()->startThread(vk::vkThread::InheritPriority, "docgetter", 0);
  }
}

MultiThreadedDocumentGetter::~MultiThreadedDocumentGetter() {
  {
    vk::vkMutexLocker locker(mMutex);
    mStop = true;
    mQuit = true;
    // Ids being fetched stay counted; their worker subtracts them itself when its group ends.
    mOutstanding -= mPending.size();
    mPending.clear();
    mWorkAvailable.wakeAll();
  }
  // Must run after the lock is released: a worker needs mMutex to wake up and see mQuit.
  mWorkers.clear();  // each joins its thread
}

void MultiThreadedDocumentGetter::requestDocuments(const std::list<std::string>& ids) {
  vk::vkMutexLocker locker(mMutex);
  if (!mStop) {
    for (const std::string& id : ids) {
      // Only ids still waiting are in the set. One whose fetch has begun has left it, so asking
      // for it again queues and counts a second fetch.
      if (mPending.insert(id).second) ++mOutstanding;
    }
  }
  mWorkAvailable.wakeAll();
}

void MultiThreadedDocumentGetter::cancel() {
  vk::vkMutexLocker locker(mMutex);
  mStop = true;
  // mOutstanding is the waiting ids plus those in groups under way. With 120 outstanding and 70
  // waiting, 50 remain, and the worker holding them brings the count to 0 and wakes the waiter.
  mOutstanding -= mPending.size();
  mPending.clear();
  mWorkAvailable.wakeAll();
  if (mOutstanding == 0) mWorkDone.wakeAll();
}

bool MultiThreadedDocumentGetter::waitUntilAllJobsAreDone(const bool* cancelFlag) {
  vk::vkMutexLocker locker(mMutex);
  while (mOutstanding > 0) {
    // The !mStop test lets the cancelling happen once; later rounds go on to the wait below
    // instead of spinning while the flag stays true.
    if (vk::IsCancelled(cancelFlag) && !mStop) {
      mStop = true;
      mOutstanding -= mPending.size();
      mPending.clear();
      // The count may have just reached 0 with no wake-up to come, so it is tested again before
      // sleeping.
      continue;
    }
    mWorkDone.wait(mMutex, cancelFlag ? kCancelPollMs : ULONG_MAX);
  }
  // mFailed is not reset, so one DocumentError makes later waits return false as well, even if the
  // ids requested since were delivered.
  return !mStop && !mFailed;
}

bool MultiThreadedDocumentGetter::stopped() {
  vk::vkMutexLocker locker(mMutex);
  return mStop;
}

void MultiThreadedDocumentGetter::work() {
  // Runs on the worker's own thread, so the value returned here belongs to this thread and is
  // handed to each of its callbacks.
  void* threadData = mThreadStart ? mThreadStart(mUserData) : nullptr;
  {
    // The inner block destroys the connection before the thread-end callback runs.
    vk::http::HttpConnection connection({});
    std::vector<std::string> ids;
    for (;;) {
      {
        vk::vkMutexLocker locker(mMutex);
        while (!mQuit && mPending.empty()) mWorkAvailable.wait(mMutex, ULONG_MAX);
        if (mQuit) break;
        ids.clear();
        // Takes ids in sorted order up to the group size, in one locked step: 120 waiting ids with
        // a limit of 50 leave as groups of 50, 50 and 20.
        while (!mPending.empty() && ids.size() < mIdsPerRequest) {
          ids.push_back(*mPending.begin());
          mPending.erase(mPending.begin());
        }
      }
      // Runs without the lock, so other workers can take groups meanwhile and a callback may call
      // cancel, which locks mMutex.
      fetch(connection, ids, threadData);
      vk::vkMutexLocker locker(mMutex);
      // Subtracts the whole group even when fetch returned early after a cancel; otherwise the
      // waiter would block forever.
      mOutstanding -= ids.size();
      if (mOutstanding == 0) mWorkDone.wakeAll();
    }
  }
  if (mThreadEnd) mThreadEnd(threadData, mUserData);
}

void MultiThreadedDocumentGetter::fetch(vk::http::HttpConnection& connection, const std::vector<std::string>& ids,
                                        void* threadData) {
  const vkVariant::vkVariantMapImpl none;
  std::map<std::string, std::string> errors;
  std::map<std::string, vkVariant::vkVariantMapImpl> documents;
  std::string requestError;
  if (mContent != DocContentFull) {
    requestError = "unsupported document content";
  } else {
    vkVariant::vkVariantListImpl wanted;
    wanted.reserve(ids.size());
    // Builds {"docs":[{"id":"a"},{"id":"b"}]}, naming no revision.
    for (const std::string& id : ids) wanted.push_back(vkVariant(vkVariant::vkVariantMapImpl{{"id", vkVariant(id)}}));
    vkVariant::vkVariantMapImpl body{{"docs", vkVariant(std::move(wanted))}};
    vk::http::HttpHelpers::HttpResult result;
    vkVariant::vkVariantMapImpl answer;
    if (!vk::http::HttpHelpers::HttpPostJson(connection, mParameters.toDatabaseUrl(mDatabase).toUrl("_bulk_get"),
                                             body, 200, result, nullptr) ||
        !vk::json::Json2Variant::Convert(result.getAnswerText(), answer)) {
      // A request that succeeded but whose body does not convert has no error text of its own,
      // hence the fixed one.
      requestError = result.getErrorText().empty() ? "the answer is not a JSON object" : result.getErrorText();
    } else {
      auto results = answer.find("results");
      const vkVariant::vkVariantListImpl* entries = results != answer.end() ? results->second.listPtr() : nullptr;
      for (size_t i = 0; entries && i < entries->size(); ++i) {
        const vkVariant::vkVariantMapImpl* item = (*entries)[i].mapPtr();
        // Entries of an unexpected shape are passed over; their ids get the default error in the
        // loop below.
        if (!item) continue;
        auto idIt = item->find("id");
        auto docsIt = item->find("docs");
        if (idIt == item->end() || !idIt->second.isString() || docsIt == item->end()) continue;
        const vkVariant::vkVariantListImpl* docs = docsIt->second.listPtr();
        const vkVariant::vkVariantMapImpl* first = docs && !docs->empty() ? docs->front().mapPtr() : nullptr;
        if (!first) continue;
        const std::string& id = idIt->second.asString();
        auto ok = first->find("ok");
        auto error = first->find("error");
        if (ok != first->end() && ok->second.isMap()) {
          const vkVariant::vkVariantMapImpl& document = ok->second.asMap();
          // A deleted document can arrive under "ok" with "_deleted" set, so it is turned into an
          // error here rather than delivered.
          auto deleted = document.find("_deleted");
          if (deleted != document.end() && deleted->second.toBool())
            errors[id] = "not_found: deleted";
          else
            documents[id] = document;
        } else if (error != first->end() && error->second.isMap()) {
          errors[id] = ErrorText(error->second.asMap());
        }
      }
    }
  }
  // Goes by the ids asked for, not by the reply, so order, omissions or repeats in the reply
  // cannot change how often an id is answered.
  for (const std::string& id : ids) {
    if (stopped()) return;
    auto delivered = documents.find(id);
    if (requestError.empty() && delivered != documents.end()) {
      mCallback(this, id, delivered->second, std::string(), DocumentDelivered, mUserData, threadData);
      continue;
    }
    auto error = errors.find(id);
    // A failed request gives its error to every id of the group; otherwise the id's own error is
    // used, or "not_found: missing" if the reply held nothing usable for it.
    const std::string text = !requestError.empty() ? requestError
                             : error != errors.end() ? error->second
                                                     : std::string("not_found: missing");
    {
      vk::vkMutexLocker locker(mMutex);
      // Set before the group is counted off in work(), so a waiter that sees the count at 0 also
      // sees the failure.
      mFailed = true;
    }
    mCallback(this, id, none, text, DocumentError, mUserData, threadData);
  }
}

}  // namespace couch
}  // namespace vk
