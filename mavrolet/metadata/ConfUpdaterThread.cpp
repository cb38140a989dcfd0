/*
 * Runs one worker thread that takes build names from a shared set and brings the stored confs of
 * each build's database in line with its project's documents. Callers only change the set under
 * the mutex and wake the worker; the slow pass runs with the mutex released, and mBusy with
 * mCurrent tells removeRequest which build it is on. A pass gathers the stored ids, strikes out
 * those that still have a document while storing each one, then deletes what is left. Destruction
 * raises the stop flag and joins the worker.
 */
#include "mavrolet/metadata/ConfUpdaterThread.h"

#include <climits>
#include <vector>

#include "mavrolet/metadata/BuildProjectId.h"
#include "mavrolet/metadata/ConfCompiler.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace {

const size_t kWorkerStackBytes = 1232896;
// The longest wait of the worker: the largest signed 32-bit number of milliseconds.
const unsigned long kIdleWaitMs = 2147483647UL;
// Upper bound of one pause in removeRequest, so it may notice the end of a pass about this much
// late.
const unsigned long kRemovePollMs = 100;

// The tail starts with the quote that closes the name: "b1" and "', fail to open db" give "Fail to
// update conf of build 'b1', fail to open db".
void logFailure(const std::string& buildName, const std::string& tail) {
  vk::vkCritical() << "Fail to update conf of build '" << buildName << tail;
}

}  // namespace

ConfUpdaterThread::ConfUpdaterThread(const vkPgDb::vkPostgreConnectionParameters& pgParameters,
                                     const vk::couch::CouchConnectionParameters& couchParameters)
    : mPgParameters(pgParameters), mCouchParameters(couchParameters) {
  // Started in the body, once the members are initialised, because run() uses the mutex and the
  // set at once.
  if (!startThread(vk::vkThread::InheritPriority, nullptr, kWorkerStackBytes)) {
    vk::vkCritical() << "Fail to start the conf update thread: queued builds will not be processed";
  }
}

ConfUpdaterThread::~ConfUpdaterThread() {
  {
    vk::vkMutexLocker locker(mMutex);
    // Set under the mutex so that the wake-up cannot be lost: the worker either sees the flag
    // before it waits or is already waiting.
    mStop.store(true);
    mCondition.wakeAll();
  }
  waitThread(ULONG_MAX);
}

void ConfUpdaterThread::requestConfUpdate(const std::string& buildName) {
  vk::vkMutexLocker locker(mMutex);
  mPending.insert(buildName);
  mCondition.wakeAll();
}

void ConfUpdaterThread::removeRequest(const std::string& buildName) {
  vk::vkMutexLocker locker(mMutex);
  mPending.erase(buildName);
  while (mBusy && mCurrent == buildName) {
    // The worker needs the mutex to clear mBusy, so holding it here would keep this loop from ever
    // ending.
    locker.unlock();
    waitThread(kRemovePollMs);
    locker.relock();
  }
}

void ConfUpdaterThread::run() {
  for (;;) {
    if (mStop.load()) return;
    std::string buildName;
    {
      vk::vkMutexLocker locker(mMutex);
      mBusy = false;
      mCurrent.clear();
      if (mStop.load()) return;
      if (mPending.empty()) {
        mCondition.wait(mMutex, kIdleWaitMs);
        // Woken with builds queued, the worker takes one even when it is being
        // stopped: the destructor waits for that pass.
        if (mPending.empty()) continue;
      }
      buildName = *mPending.begin();
      // Removed before the pass, so a request that arrives during it inserts the name anew and
      // leads to another pass.
      mPending.erase(mPending.begin());
      mCurrent = buildName;
      mBusy = true;
    }
    updateBuild(buildName);
    // Off the build at once, also when the worker ends at the next step 1: a
    // removeRequest for it must not wait for a pass that is over.
    vk::vkMutexLocker locker(mMutex);
    mBusy = false;
    mCurrent.clear();
  }
}

void ConfUpdaterThread::updateBuild(const std::string& buildName) {
  vkPgDb::vkPostgreConnectionParameters parameters = mPgParameters;
  parameters.setDatabaseName(buildName);
  vkPgDb::vkPostgreConnection connection(parameters);
  if (!connection.open()) {
    logFailure(buildName, "', fail to open db");
    return;
  }

  std::string projectId;
  if (!ReadBuildProjectId(connection, projectId)) {
    logFailure(buildName, "', fail to retrieve project id");
    return;
  }

  // A failed read leaves no stale id: nothing is deleted then.
  std::set<std::string> staleIds;
  {
    vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
    if (query.execSynchronous("SELECT confid FROM \"Metadata\".\"Confs\"")) {
      const vkPgDb::vkPostgreResult& result = query.getResult();
      for (int row = 0; row < result.getRowCount(); ++row) staleIds.insert(result.getValueAsText(row, 0));
    }
  }

  std::vector<vk::vkVariant::vkVariantMapImpl> documents;
  bool read;
  {
    MetadataSwissKnife knife(nullptr, mCouchParameters, nullptr, vk::elasticsearch::ESConnectionParameters());
    read = knife.getConfs(projectId, documents, false);
  }
  // An unread list must not pass for an empty one: each stored id would still count as stale and
  // be deleted below.
  if (!read) {
    logFailure(buildName, "', fail to retrieve conf list");
    return;
  }

  for (const vk::vkVariant::vkVariantMapImpl& document : documents) {
    const std::string id = document.value<std::string>("_id", "");
    // Before compiling: a document that fails keeps its stored row.
    staleIds.erase(id);
    // A failure is logged and the loop goes on, so one bad document does not hold up the others.
    if (!createOrUpdateConf(connection, "Metadata", document, true, false)) {
      logFailure(buildName, "', error while processing conf '" + id + "'");
    }
  }

  // With a, b and c stored and documents a and d read, b and c remain here.
  if (!staleIds.empty()) {
    vkPgDb::vkPostgreSynchronousBinaryQuery query(connection);
    query.setStatement("DELETE FROM \"Metadata\".\"Confs\" WHERE confid = ANY ($1)",
                       {vkPgDb::vkPostgreSynchronousBinaryQuery::ParamType::TextArray});
    query.setParameterValueAsTextArray(1, std::vector<std::string>(staleIds.begin(), staleIds.end()));
    if (!query.exec()) logFailure(buildName, "', error while removing old confs");
  }
}

}  // namespace deployment
}  // namespace zq
