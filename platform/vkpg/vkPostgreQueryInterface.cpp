/*
 * Runs a statement text through libpq and turns its outcome into either a stored result or a
 * stored error. A run passes through begin, which clears the previous outcome and refuses unusable
 * input, then PQexec, then finish, which takes over the libpq result. Both ways of failing call
 * NoteFailedStatement, so an enclosing transaction guard learns of them.
 */
#include "vkpg/vkPostgreQueryInterface.h"

#include <libpq-fe.h>

#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreInternal.h"

namespace vkPgDb {

namespace {

// Ends a COPY the server started, so the connection leaves the COPY state, and
// returns the final result of the statement.
PGresult* AbandonCopy(PGconn* conn, PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(conn, "COPY from the client is not supported");
  } else if (status == PGRES_COPY_OUT) {
    char* buffer = nullptr;
    while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
  }
  PGresult* last = nullptr;
  // libpq accepts no new command until PQgetResult has returned null, so the loop drains
  // everything and keeps the last result, which stays null when none came.
  while (PGresult* next = PQgetResult(conn)) {
    PQclear(last);
    last = next;
  }
  return last;
}

}  // namespace

pg_conn* vkPostgreQueryInterface::handle() const { return mConnection.mConn; }

bool vkPostgreQueryInterface::begin(const std::string& statement) {
  mResult = vkPostgreResult();
  mLastError.clear();
  mLastPrimaryError.clear();
  mLastSqlState.clear();
  if (!mConnection.isOpen()) {
    mLastError = mConnection.mConn ? mConnection.getLastError() : std::string();
    if (mLastError.empty()) mLastError = "the PostgreSQL connection is not open";
  } else if (statement.find('\0') != std::string::npos) {
    // libpq sends the statement as a C string: cut at a NUL, a shorter statement
    // would run in its place.
    mLastError = "the statement text holds a NUL byte";
  }
  mLastPrimaryError = mLastError;
  return mLastError.empty();
}

bool vkPostgreQueryInterface::execSynchronous(const std::string& text) {
  if (!begin(text)) {
    NoteFailedStatement(mConnection);
    return false;
  }
  return finish(PQexec(handle(), text.c_str()));
}

bool vkPostgreQueryInterface::finish(pg_result* result) {
  PGconn* conn = handle();
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  bool copyRefused = false;
  if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
    result = AbandonCopy(conn, result);
    copyRefused = true;
  }
  // Read again because AbandonCopy cleared the first result and may have given null in its place.
  status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  const bool ok = !copyRefused && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
                                   status == PGRES_EMPTY_QUERY);
  if (ok) {
    mResult = vkPostgreResult(result);
    return true;
  }
  // Both texts and the SQLSTATE are copied before PQclear frees the result and before the ROLLBACK
  // below replaces the connection's own error message.
  mLastError = StatementErrorText(result, conn);
  mLastPrimaryError = PrimaryErrorText(result, conn);
  if (const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr) mLastSqlState = state;
  // A COPY to the client can end successfully once drained, leaving no error text; the run still
  // counts as failed, so it gets a reason here.
  if (mLastError.empty() && copyRefused) mLastError = mLastPrimaryError = "COPY from or to the client is not supported";
  PQclear(result);
  NoteFailedStatement(mConnection);
  const PGTransactionStatusType transaction = PQtransactionStatus(conn);
  if (!mConnection.mInTransactionGuard && (transaction == PQTRANS_INERROR || transaction == PQTRANS_INTRANS))
    PQclear(PQexec(conn, "ROLLBACK"));
  return false;
}

}  // namespace vkPgDb
