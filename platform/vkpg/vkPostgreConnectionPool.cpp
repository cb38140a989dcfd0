/*
 * Keeps lent and idle connections in one list and lends an idle one whose parameters equal the
 * request. The lent flag reserves an entry, so the slow server calls (probe, connect, session
 * reset) run without the mutex. A connection handed back is reset, then put at the back of the
 * list or closed. Idle entries thus stand in order of hand-back: lending searches from the back,
 * trimming closes from the front.
 */
#include "vkpg/vkPostgreConnectionPool.h"

#include <libpq-fe.h>

#include <algorithm>

namespace vkPgDb {

namespace {

// An idle connection may have lost its server (a restart, pg_terminate_backend)
// without libpq knowing yet; an empty query finds out in one round trip.
bool Answers(pg_conn* conn) {
  PGresult* result = PQexec(conn, "");
  const bool ok = result && PQresultStatus(result) == PGRES_EMPTY_QUERY;
  PQclear(result);
  return ok && PQstatus(conn) == CONNECTION_OK;
}

}  // namespace

vkPostgreConnectionPool::vkPostgreConnectionPool(size_t maxIdle) : mMaxIdle(maxIdle) {}

vkPostgreConnectionPool::~vkPostgreConnectionPool() = default;

vkPostgreConnection* vkPostgreConnectionPool::lockConnection(const vkPostgreConnectionParameters& parameters,
                                                             bool openNew, std::string* error, bool* libraryFlag) {
  if (libraryFlag) *libraryFlag = false;
  // Each turn that finds a dead match removes it and searches again: with two dead matches and no
  // other, the third turn finds none and leaves the loop.
  for (;;) {
    vkPostgreConnection* candidate = nullptr;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The most recently handed back first: its session is the least likely to have timed out.
      for (auto entry = mEntries.rbegin(); entry != mEntries.rend(); ++entry) {
        if (!entry->lent && entry->connection->getParameters() == parameters) {
          entry->lent = true;
          candidate = entry->connection.get();
          break;
        }
      }
    }
    if (!candidate) break;
    if (candidate->isOpen() && Answers(candidate->mConn)) return candidate;
    std::unique_ptr<vkPostgreConnection> dead;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Searched afresh, since other threads may have changed the list meanwhile; the entry is
      // still there because trimming skips lent ones.
      auto found = std::find_if(mEntries.begin(), mEntries.end(),
                                [&](const Entry& entry) { return entry.connection.get() == candidate; });
      dead = std::move(found->connection);
      mEntries.erase(found);
    }
  }

  if (!openNew) {
    if (error) *error = "no idle PostgreSQL connection for these parameters";
    return nullptr;
  }
  auto connection = std::make_unique<vkPostgreConnection>(parameters);
  if (!connection->open(libraryFlag)) {
    if (error) *error = connection->getLastError();
    return nullptr;
  }
  connection->mPool = this;
  vkPostgreConnection* lent = connection.get();
  // The connection joins the list only once open, already marked lent, so a failed open leaves no
  // entry behind.
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries.push_back(Entry{std::move(connection), true});
  return lent;
}

bool vkPostgreConnectionPool::resetSession(vkPostgreConnection& connection) {
  connection.mCallbacks.clear();
  if (!connection.isOpen()) return false;
  pg_conn* conn = connection.mConn;
  const PGTransactionStatusType transaction = PQtransactionStatus(conn);
  if (transaction == PQTRANS_ACTIVE || transaction == PQTRANS_UNKNOWN) return false;
  // An open or failed transaction is ended first, because DISCARD ALL is refused inside a
  // transaction block.
  if (transaction != PQTRANS_IDLE && !connection.execCommand("ROLLBACK")) return false;
  // Also ends every LISTEN of the session.
  if (!connection.execCommand("DISCARD ALL")) return false;
  // Notifications that arrived before the UNLISTEN belong to the last borrower.
  PQconsumeInput(conn);
  while (PGnotify* notify = PQnotifies(conn)) PQfreemem(notify);
  return connection.isOpen();
}

bool vkPostgreConnectionPool::unlockConnection(vkPostgreConnection* connection) {
  if (!connection) return false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Only addresses are compared, so a pointer this pool has not lent is turned away without
    // being dereferenced.
    const bool lentHere = std::any_of(mEntries.begin(), mEntries.end(), [&](const Entry& entry) {
      return entry.lent && entry.connection.get() == connection;
    });
    if (!lentHere) return false;
  }
  // Only the borrower touches a lent connection, so the reset needs no lock.
  const bool keep = resetSession(*connection);

  // Declared outside the locked block, so the connections moved into it are closed after the mutex
  // is released.
  std::vector<std::unique_ptr<vkPostgreConnection>> closing;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = std::find_if(mEntries.begin(), mEntries.end(),
                              [&](const Entry& entry) { return entry.connection.get() == connection; });
    Entry entry = std::move(*found);
    mEntries.erase(found);
    if (keep) {
      entry.lent = false;
      mEntries.push_back(std::move(entry));
    } else {
      closing.push_back(std::move(entry.connection));
    }
    size_t idle = size_t(std::count_if(mEntries.begin(), mEntries.end(), [](const Entry& e) { return !e.lent; }));
    // Closes the longest idle first: with mMaxIdle 2 and three idle entries, one goes. With
    // mMaxIdle 0 even the connection just handed back is closed.
    for (auto it = mEntries.begin(); idle > mMaxIdle && it != mEntries.end();) {
      if (it->lent) {
        ++it;
        continue;
      }
      closing.push_back(std::move(it->connection));
      it = mEntries.erase(it);
      --idle;
    }
  }
  // True means the pool took the connection back, even if it was then closed.
  return true;
}

size_t vkPostgreConnectionPool::getIdleCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return size_t(std::count_if(mEntries.begin(), mEntries.end(), [](const Entry& entry) { return !entry.lent; }));
}

}  // namespace vkPgDb
