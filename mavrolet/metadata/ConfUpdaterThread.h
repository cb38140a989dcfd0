#pragma once

#include <atomic>
#include <set>
#include <string>

#include "mavrolet/MavroletExport.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkThread.h"

namespace zq {
namespace deployment {

// Keeps the compiled conf filters of build databases in step with the conf
// documents of their project in CouchDB, on a worker thread of its own.
//
// For each queued build the worker opens the build's database (it bears the build's
// name), reads the project id from "Tessaryn"."BuildProperties", reads all conf
// documents of the project's CouchDB database, compiles and stores each of them and
// deletes the stored confs whose document is gone. Failures are logged (critical)
// and never reach the caller; a failed pass is not retried. Queued builds are taken
// in byte order of their names, not in the order of the requests.
//
// Threads: any thread may call requestConfUpdate and removeRequest; the owner
// destroys the object, never from the worker. No database or network work is done
// under the lock, so callers never wait for the worker's work, except in
// removeRequest for that build.
class MAVROLET_API ConfUpdaterThread : public vk::vkThread {
 public:
  // Copies both parameter sets (the database name in `pgParameters` is not used:
  // each build's own is put in its place) and starts the worker. A worker that
  // cannot be started is logged (one critical line); requests are then queued and
  // never processed.
  ConfUpdaterThread(const vkPgDb::vkPostgreConnectionParameters& pgParameters,
                    const vk::couch::CouchConnectionParameters& couchParameters);
  // Stops the worker and waits for its end: a pass under way is finished first.
  // Builds still queued are dropped.
  ~ConfUpdaterThread() override;

  // Queues the build (once, however often it is asked) and wakes the worker. A build
  // the worker is processing is queued again for a later pass.
  void requestConfUpdate(const std::string& buildName);

  // Withdraws the build and returns once the worker is not processing it; after
  // that the worker does not take it until it is queued again. Returns at once when
  // the build is neither queued nor being processed.
  void removeRequest(const std::string& buildName);

 protected:
  void run() override;

 private:
  void updateBuild(const std::string& buildName);

  vk::vkMutex mMutex;
  vk::vkWaitCondition mCondition;
  std::set<std::string> mPending;
  std::string mCurrent;
  // Whether the worker is processing mCurrent: idle never counts as processing a
  // build whose name is empty.
  bool mBusy = false;
  vkPgDb::vkPostgreConnectionParameters mPgParameters;
  vk::couch::CouchConnectionParameters mCouchParameters;
  // Written under the mutex; read outside it by the worker.
  std::atomic<bool> mStop{false};
};

}  // namespace deployment
}  // namespace zq
