#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkExport.h"

namespace vkPgDb {

// Open connections kept for reuse, each lent to one caller at a time.
//
// Thread safe: any thread may lock and unlock. A locked connection is used by its
// borrower alone (one thread at a time) until it is handed back. The pool owns every
// connection it made: never delete one, and hand every one back before the pool is
// destroyed (the destructor closes them all, lent or not).
class VK_API vkPostgreConnectionPool {
 public:
  // At most `maxIdle` connections wait for reuse; hand-backs beyond that are closed.
  explicit vkPostgreConnectionPool(size_t maxIdle = 8);
  ~vkPostgreConnectionPool();
  vkPostgreConnectionPool(const vkPostgreConnectionPool&) = delete;
  vkPostgreConnectionPool& operator=(const vkPostgreConnectionPool&) = delete;

  // A connection open with exactly these parameters (every field equal), reserved
  // for the caller: an idle one that still answers, or, when `openNew` is true and
  // there is none, a new one. Null when none could be had; then `*error` (when
  // given) holds the reason, the connection's text when opening failed (never the
  // password). `libraryFlag` is handed to vkPostgreConnection::open (set false when
  // no open was tried).
  vkPostgreConnection* lockConnection(const vkPostgreConnectionParameters& parameters, bool openNew,
                                      std::string* error, bool* libraryFlag);

  // Takes a locked connection back and makes its session fresh for the next
  // borrower: notification callbacks dropped and UNLISTEN of every channel, an open
  // or failed transaction rolled back, then DISCARD ALL (temporary tables, prepared
  // statements, session settings and SET ROLE undone; the connection parameters
  // stay). A broken connection, or one whose reset fails, is closed and forgotten.
  // False, with nothing done, for a null connection or one not lent by this pool.
  bool unlockConnection(vkPostgreConnection* connection);

  // Connections waiting for reuse (for diagnostics and tests).
  size_t getIdleCount() const;

 private:
  struct Entry {
    std::unique_ptr<vkPostgreConnection> connection;
    bool lent;
  };

  static bool resetSession(vkPostgreConnection& connection);

  const size_t mMaxIdle;
  mutable std::mutex mMutex;
  std::vector<Entry> mEntries;  // idle ones in hand-back order, oldest first
};

}  // namespace vkPgDb
