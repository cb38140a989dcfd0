#pragma once

#include <memory>
#include <string>

#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkExport.h"

namespace vkPgDb {

class vkPostgreConnection;
class vkPostgreConnectionPool;

// Holds one connection, either owned (closed and freed when the handle lets it go)
// or leased from a vkPostgreConnectionPool (handed back to that pool when the
// handle lets it go), so that no path forgets the hand-back or frees a pooled
// connection. The handle lets go on reset(), on assignment and when destroyed.
//
// Movable, not copyable. Used like a pointer: test it, then reach the connection
// through * or ->. A leased connection's pool must outlive the handle.
class VK_API vkPostgreConnectionHandle {
 public:
  vkPostgreConnectionHandle() = default;
  explicit vkPostgreConnectionHandle(std::unique_ptr<vkPostgreConnection> owned);
  ~vkPostgreConnectionHandle();
  vkPostgreConnectionHandle(vkPostgreConnectionHandle&& other) noexcept;
  vkPostgreConnectionHandle& operator=(vkPostgreConnectionHandle&& other) noexcept;
  vkPostgreConnectionHandle(const vkPostgreConnectionHandle&) = delete;
  vkPostgreConnectionHandle& operator=(const vkPostgreConnectionHandle&) = delete;

  // A connection leased from `pool` (see vkPostgreConnectionPool::lockConnection for
  // the arguments); an empty handle when the pool lends none, `*error` then says why.
  static vkPostgreConnectionHandle lease(vkPostgreConnectionPool& pool,
                                         const vkPostgreConnectionParameters& parameters, bool openNew,
                                         std::string* error, bool* libraryFlag);

  // Closes and frees an owned connection, hands a leased one back; empty afterwards.
  void reset();

  explicit operator bool() const { return mConnection != nullptr; }
  vkPostgreConnection* get() const { return mConnection; }
  vkPostgreConnection& operator*() const { return *mConnection; }
  vkPostgreConnection* operator->() const { return mConnection; }
  // The pool a leased connection goes back to; null for an owned one or none.
  vkPostgreConnectionPool* getConnectionPool() const { return mPool; }

 private:
  vkPostgreConnection* mConnection = nullptr;
  vkPostgreConnectionPool* mPool = nullptr;
};

}  // namespace vkPgDb
