#pragma once

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/HttpConnection.h"
#include "vksystem/vkSystemUtils.h"
#include "vksystem/vkThread.h"
#include "vksystem/vkVariant.h"

namespace vk {
namespace couch {

// Fetches documents of one CouchDB database on a pool of worker threads, each with
// its own HTTP connection, and hands every requested document to a callback. Ids
// are fetched in groups (POST _bulk_get) of at most `idsPerRequest`.
//
// Every id requested is answered exactly once by the callback unless the getter is
// cancelled first: with DocumentDelivered and the document, or with DocumentError
// and an error text (a document that does not exist or was deleted is reported as
// "not_found: ...", a failed request as the request's error). Nothing is skipped in
// silence.
class MultiThreadedDocumentGetter {
 public:
  enum DocumentResult : int {
    DocumentDelivered = 0,
    DocumentError = 1,
  };
  enum DocContent : int {
    // The document's body as stored, with "_id" and "_rev" (no attachments' data).
    DocContentFull = 2,
  };

  // Runs on a worker thread, concurrently with the other workers: `document` is the
  // document (integers kept as 64-bit integers) when `result` is DocumentDelivered,
  // empty otherwise, with `error` saying why. `threadData` is what the thread-start
  // callback returned on this thread (null without one). The callback may call
  // cancel, never waitUntilAllJobsAreDone or the destructor.
  typedef void (*DocumentCallback)(MultiThreadedDocumentGetter* getter, const std::string& id,
                                   const vkVariant::vkVariantMapImpl& document, const std::string& error,
                                   DocumentResult result, void* userData, void* threadData);
  // Called on each worker thread before its first request and after its last.
  typedef void* (*ThreadStartCallback)(void* userData);
  typedef void (*ThreadEndCallback)(void* threadData, void* userData);

  // Starts `threadCount` workers (at least one). Only DocContentFull is served; with
  // another content every id is answered with DocumentError.
  MultiThreadedDocumentGetter(const CouchConnectionParameters& parameters, const std::string& database,
                              DocumentCallback callback, void* userData, ThreadStartCallback threadStart = nullptr,
                              ThreadEndCallback threadEnd = nullptr,
                              int threadCount = vk::vkSystemUtils::GetIdealThreadCount(),
                              unsigned idsPerRequest = 50, DocContent content = DocContentFull);
  // Cancels what is left and joins the workers (a callback under way ends first).
  ~MultiThreadedDocumentGetter();
  MultiThreadedDocumentGetter(const MultiThreadedDocumentGetter&) = delete;
  MultiThreadedDocumentGetter& operator=(const MultiThreadedDocumentGetter&) = delete;

  // Queues the ids (an id already waiting is not queued twice) and wakes the workers.
  // Queues nothing once the getter is cancelled. Any thread.
  void requestDocuments(const std::list<std::string>& ids);

  // Stops the getter: drops the ids not yet fetched, and no callback starts after
  // the ones under way. Returns at once (it may be called from a callback, with the
  // caller's own locks held). Any thread.
  void cancel();

  // Blocks until every queued id has been answered and no callback runs; after it
  // returns no callback runs again until more ids are requested. True only when
  // every id was delivered: false after cancel (or `cancelFlag`, read atomically,
  // turning true, which cancels the getter) and when any id was answered with
  // DocumentError. Not from a callback.
  bool waitUntilAllJobsAreDone(const bool* cancelFlag = nullptr);

 private:
  class Worker;
  void work();
  void fetch(vk::http::HttpConnection& connection, const std::vector<std::string>& ids, void* threadData);
  bool stopped();

  const CouchConnectionParameters mParameters;
  const std::string mDatabase;
  const DocumentCallback mCallback;
  void* const mUserData;
  const ThreadStartCallback mThreadStart;
  const ThreadEndCallback mThreadEnd;
  const size_t mIdsPerRequest;
  const DocContent mContent;

  vk::vkMutex mMutex;
  vk::vkWaitCondition mWorkAvailable;
  vk::vkWaitCondition mWorkDone;
  std::set<std::string> mPending;
  size_t mOutstanding = 0;  // ids queued or being fetched and answered
  bool mStop = false;       // cancelled: nothing more is fetched or answered
  bool mQuit = false;       // the workers end
  bool mFailed = false;
  std::vector<std::unique_ptr<Worker>> mWorkers;
};

}  // namespace couch
}  // namespace vk
