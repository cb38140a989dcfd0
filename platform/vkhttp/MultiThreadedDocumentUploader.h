#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vkhttp/CouchConnectionParameters.h"
#include "vksystem/vkThread.h"

namespace vk {
namespace couch {

// Sends complete bulk-documents bodies (POST /database/_bulk_docs) to one CouchDB
// database on a pool of worker threads, each with its own HTTP connection.
//
// A batch succeeds when the server answers 201 and its reply names no document with
// an error: with "new_edits":false CouchDB lists nothing for stored documents; in
// the other mode every per-document "error" (a conflict included) fails the batch.
// The first failure is logged (critical) and makes the uploader failed: the batches
// still queued are dropped, sendBatch refuses new ones and waitForEnd returns false.
// Batches already sent stay in the database.
//
// At most two batches per thread wait in the queue, so memory stays bounded by the
// batch size, not by the size of what is uploaded.
class MultiThreadedDocumentUploader {
 public:
  MultiThreadedDocumentUploader(const CouchConnectionParameters& parameters, const std::string& database,
                                int threadCount);
  // Waits for every batch handed over (so nothing accepted is lost), then joins the
  // workers.
  ~MultiThreadedDocumentUploader();
  MultiThreadedDocumentUploader(const MultiThreadedDocumentUploader&) = delete;
  MultiThreadedDocumentUploader& operator=(const MultiThreadedDocumentUploader&) = delete;

  // Queues one bulk body, taking its content (`body` is left empty). Blocks while the
  // queue is full. False, with `body` untouched, when the uploader has failed.
  // One producer thread.
  bool sendBatch(std::string& body);

  // Blocks until every queued batch has been answered. True when all succeeded.
  // When `cancelFlag` (read atomically) turns true, the batches not yet sent are
  // dropped, the ones under way are waited for, and the result is false.
  bool waitForEnd(const bool* cancelFlag = nullptr);

 private:
  class Worker;
  void work();
  void fail(const std::string& error);

  const CouchConnectionParameters mParameters;
  const std::string mDatabase;
  size_t mQueueLimit;

  vk::vkMutex mMutex;
  vk::vkWaitCondition mWorkAvailable;
  vk::vkWaitCondition mRoomOrDone;
  std::deque<std::string> mQueue;
  size_t mInFlight = 0;
  bool mQuit = false;
  bool mFailed = false;
  std::vector<std::unique_ptr<Worker>> mWorkers;
};

}  // namespace couch
}  // namespace vk
