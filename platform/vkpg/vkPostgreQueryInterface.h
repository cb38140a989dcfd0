#pragma once

#include <string>

#include "vkpg/vkPostgreResult.h"

struct pg_conn;
struct pg_result;

namespace vkPgDb {

class vkPostgreConnection;

// What both synchronous query kinds share: running a text, the result of the last
// run and the error of the last failure.
//
// A query works on a connection it does not own; the connection must outlive it and
// serve one thread at a time. After any failed run the connection stays usable: a
// transaction that the failure left open or aborted (a text that began with BEGIN,
// or one the caller opened earlier) is rolled back, so its work is lost and the
// next statement runs in a fresh transaction. The one exception is a transaction
// held by a vkPostgreTransaction guard, which stays failed until the guard ends it.
class vkPostgreQueryInterface {
 public:
  explicit vkPostgreQueryInterface(vkPostgreConnection& connection) : mConnection(connection) {}
  virtual ~vkPostgreQueryInterface() = default;
  vkPostgreQueryInterface(const vkPostgreQueryInterface&) = delete;
  vkPostgreQueryInterface& operator=(const vkPostgreQueryInterface&) = delete;

  // Sends the text as one simple query and waits. It may hold several statements
  // separated by ";": the server runs them as one implicit transaction (unless the
  // text has its own transaction commands), so when one fails none of their changes
  // remain. True when every statement succeeded (an empty text included); the
  // result is that of the last statement. COPY from or to the client is refused,
  // and so is a text holding a NUL byte, without sending anything.
  bool execSynchronous(const std::string& text);

  // The rows of the last successful run; empty before the first run and after a
  // failure.
  const vkPostgreResult& getResult() const { return mResult; }
  // The error of the last failed run (the server's message with its detail and
  // hint, or libpq's text when no answer came); empty after a success.
  const std::string& getLastErrorMsg() const { return mLastError; }
  // The server's primary message of the last failed run, without the detail and
  // hint (for log lines about statements whose detail could quote a secret); the
  // same as getLastErrorMsg for failures that did not come from the server.
  const std::string& getLastErrorPrimaryMsg() const { return mLastPrimaryError; }
  // The server's five-character SQLSTATE code of the last failed run ("42710" for
  // an object that exists already, ...), so that a caller can tell one expected
  // failure from the rest; empty after a success and for failures that did not come
  // from the server.
  const std::string& getLastErrorSqlState() const { return mLastSqlState; }

 protected:
  // Ready to send `statement`: clears the last result and error. False (with the
  // error set) when the connection is not open or the statement holds a NUL byte.
  bool begin(const std::string& statement);
  // Takes the result of a run (null when libpq gave none) and records its outcome.
  bool finish(pg_result* result);
  pg_conn* handle() const;

  vkPostgreConnection& mConnection;

 private:
  vkPostgreResult mResult;
  std::string mLastError;
  std::string mLastPrimaryError;
  std::string mLastSqlState;
};

}  // namespace vkPgDb
