/*
 * Moves, leases and releases one connection, with the pool pointer deciding how it is let go: set
 * means handed back, null means deleted. The destructor and move assignment both release through
 * reset, and a move empties its source, so two handles never release the same connection.
 */
#include "vkpg/vkPostgreConnectionHandle.h"

#include <utility>

#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreConnectionPool.h"

namespace vkPgDb {

vkPostgreConnectionHandle::vkPostgreConnectionHandle(std::unique_ptr<vkPostgreConnection> owned)
    : mConnection(owned.release()) {}

vkPostgreConnectionHandle::~vkPostgreConnectionHandle() { reset(); }

vkPostgreConnectionHandle::vkPostgreConnectionHandle(vkPostgreConnectionHandle&& other) noexcept
    : mConnection(std::exchange(other.mConnection, nullptr)), mPool(std::exchange(other.mPool, nullptr)) {}

vkPostgreConnectionHandle& vkPostgreConnectionHandle::operator=(vkPostgreConnectionHandle&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes first, because the next two lines overwrite the only
    // pointers to it.
    reset();
    mConnection = std::exchange(other.mConnection, nullptr);
    mPool = std::exchange(other.mPool, nullptr);
  }
  return *this;
}

vkPostgreConnectionHandle vkPostgreConnectionHandle::lease(vkPostgreConnectionPool& pool,
                                                           const vkPostgreConnectionParameters& parameters,
                                                           bool openNew, std::string* error, bool* libraryFlag) {
  vkPostgreConnectionHandle handle;
  handle.mConnection = pool.lockConnection(parameters, openNew, error, libraryFlag);
  if (handle.mConnection) handle.mPool = &pool;
  return handle;
}

void vkPostgreConnectionHandle::reset() {
  // Both members are emptied before the release, so a second reset finds null and does nothing.
  vkPostgreConnection* connection = std::exchange(mConnection, nullptr);
  vkPostgreConnectionPool* pool = std::exchange(mPool, nullptr);
  if (!connection) return;
  if (pool) {
    pool->unlockConnection(connection);
  } else {
    delete connection;
  }
}

}  // namespace vkPgDb
