#pragma once

#include <map>
#include <string>
#include <vector>

#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkExport.h"

struct pg_conn;

namespace vkPgDb {

class vkPostgreConnectionPool;

// Called inside checkForNotify, on the thread that calls it, once per notification
// of a channel the callback was registered for.
typedef void (*vkPostgreNotifyCallback)(const char* channel, const char* payload, void* user);

// One PostgreSQL session over libpq.
//
// Threads: one thread at a time per connection (libpq connections are not shared).
// A connection locked from a vkPostgreConnectionPool belongs to that pool: hand it
// back with unlockConnection, never delete it. A connection made by the caller is
// the caller's and closes when destroyed.
//
// Server notices (for example "does not exist, skipping") are dropped: they are not
// errors and must not reach the standard streams or the log.
class VK_API vkPostgreConnection {
 public:
  vkPostgreConnection() = default;
  explicit vkPostgreConnection(const vkPostgreConnectionParameters& parameters);
  ~vkPostgreConnection();
  vkPostgreConnection(const vkPostgreConnection&) = delete;
  vkPostgreConnection& operator=(const vkPostgreConnection&) = delete;

  // Takes effect at the next open.
  void setParameters(const vkPostgreConnectionParameters& parameters) { mParameters = parameters; }
  const vkPostgreConnectionParameters& getParameters() const { return mParameters; }

  // Connects with the parameters (an open session is closed first). True when the
  // session is ready; otherwise getLastError tells why. `libraryFlag`, when given,
  // is set false, and true only when the failure lies in libpq itself rather than in
  // reaching or being admitted by the server (libpq could not even make a
  // connection object). A parameter holding a NUL byte is refused without
  // contacting the server: libpq would read it cut short.
  bool open(bool* libraryFlag = nullptr);
  // True while the session is usable as far as libpq knows.
  bool isOpen() const;
  // Ends the session and drops every notification callback. Safe when closed.
  void close();

  // libpq's text of the last failure of this session (open, a statement, a lost
  // link), without its trailing line end; empty when there was none. It never holds
  // the password.
  std::string getLastError() const;

  // The server's version as "major.minor": for PostgreSQL 10 and later the major
  // number and the minor release ("15.4"), before 10 the two-part major number
  // ("9.6"). Empty when the connection is not open.
  std::string getServerMajorMinorVersion() const;

  // The SCRAM-SHA-256 verifier of `password` (a fresh random salt each call), for
  // CREATE ROLE ... PASSWORD or ALTER ROLE ... PASSWORD in place of the clear text:
  // the role then logs in with `password`, while statement text, server log and
  // catalog hold only the verifier. Computed here by libpq; nothing is sent. False,
  // with `verifier` empty, when the connection is not open, the password holds a NUL
  // (a PostgreSQL password cannot, and libpq would hash only what precedes it), or
  // libpq fails (getLastError then tells why).
  bool makeScramVerifier(const std::string& password, std::string& verifier);

  // The pool this connection was locked from, null for a connection of the caller's.
  vkPostgreConnectionPool* getConnectionPool() const { return mPool; }

  // Calls `callback` with `user` for every notification on `channel` (an exact,
  // case-sensitive name: it is sent as a quoted identifier, so "ProxyDbChangeChannel"
  // is not folded to lower case). The first callback of a channel runs LISTEN. The
  // same callback and user registered twice are called once. False when the
  // connection is not open or LISTEN failed (nothing is registered then).
  bool registerNotifyCallback(const std::string& channel, vkPostgreNotifyCallback callback, void* user);
  // Drops every registration of `callback` on `channel`; when the channel has no
  // callback left, runs UNLISTEN, so the session stops receiving it. False when the
  // callback was not registered, or UNLISTEN failed.
  bool unregisterNotifyCallback(const std::string& channel, vkPostgreNotifyCallback callback);
  // Reads what the server has sent, then hands every waiting notification, also
  // those queued while statements ran, to the callbacks of its channel, on the
  // calling thread, before returning. Notifications of channels without a callback
  // are dropped. Returns the number of notifications read, or -1 when the connection
  // is not open or reading failed.
  int checkForNotify();

 private:
  friend class vkPostgreConnectionPool;
  friend class vkPostgreQueryInterface;
  friend class vkPostgreTransaction;
  friend void NoteFailedStatement(vkPostgreConnection& connection);

  struct Registration {
    vkPostgreNotifyCallback callback;
    void* user;
  };

  bool isRegistered(const std::string& channel, vkPostgreNotifyCallback callback, void* user) const;
  // Runs a statement without result rows for the layer's own bookkeeping.
  bool execCommand(const std::string& sql);

  vkPostgreConnectionParameters mParameters;
  pg_conn* mConn = nullptr;
  vkPostgreConnectionPool* mPool = nullptr;
  std::string mOpenError;
  std::map<std::string, std::vector<Registration>> mCallbacks;
  // A vkPostgreTransaction owns the open transaction: a failed statement leaves it
  // for the guard to roll back, and a statement refused before it reached the
  // server (which then knows of no failure) still keeps the guard from committing.
  bool mInTransactionGuard = false;
  bool mGuardedStatementFailed = false;
};

}  // namespace vkPgDb
