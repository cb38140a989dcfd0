/*
 * Wraps BEGIN, COMMIT and ROLLBACK in a guard whose destructor rolls back what was not committed.
 * The guard shares two flags with the connection: one says that a guard is active, the other that
 * a statement under it failed. commit() weighs the second flag together with libpq's transaction
 * status, and finish() resets both flags whichever way the transaction ends.
 */
#include "vkpg/vkPostgreTransaction.h"

#include <libpq-fe.h>

#include <cstring>

#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreInternal.h"

namespace vkPgDb {

namespace {

// Runs a transaction command; on failure `error` gets its text.
bool Command(pg_conn* conn, const char* sql, const char* expectedTag, std::string& error) {
  PGresult* result = PQexec(conn, sql);
  // The command tag is compared too, because a successful status alone does not prove that the
  // command did what was asked.
  const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK &&
                  std::strcmp(PQcmdStatus(result), expectedTag) == 0;
  if (!ok) {
    error = StatementErrorText(result, conn);
    // A COMMIT of a failed transaction succeeds as a command but answers "ROLLBACK".
    if (error.empty()) error = std::string("the server answered ") + (result ? PQcmdStatus(result) : "nothing");
  }
  PQclear(result);
  return ok;
}

}  // namespace

vkPostgreTransaction::vkPostgreTransaction(vkPostgreConnection& connection) : mConnection(connection) {
  if (!connection.isOpen()) {
    mLastError = connection.mConn ? connection.getLastError() : std::string();
    if (mLastError.empty()) mLastError = "the PostgreSQL connection is not open";
    return;
  }
  // Returning before mActive is set makes the later rollback() a no-op, so a refused inner guard
  // leaves the outer one's transaction and flags alone.
  if (PQtransactionStatus(connection.mConn) != PQTRANS_IDLE) {
    mLastError = "a transaction is already open on this connection";
    return;
  }
  if (!Command(connection.mConn, "BEGIN", "BEGIN", mLastError)) return;
  mActive = true;
  connection.mInTransactionGuard = true;
  // Clears the flag for the new transaction, so that only failures after this BEGIN count against
  // its commit.
  connection.mGuardedStatementFailed = false;
}

vkPostgreTransaction::~vkPostgreTransaction() { rollback(); }

void vkPostgreTransaction::finish() {
  mActive = false;
  mConnection.mInTransactionGuard = false;
  mConnection.mGuardedStatementFailed = false;
}

bool vkPostgreTransaction::commit() {
  if (!mActive) {
    if (mLastError.empty()) mLastError = "no transaction to commit";
    return false;
  }
  pg_conn* conn = mConnection.mConn;
  const PGTransactionStatusType status = conn ? PQtransactionStatus(conn) : PQTRANS_UNKNOWN;
  // Both tests are needed: a statement refused before sending leaves the server's status at
  // PQTRANS_INTRANS, and only the flag tells of it.
  if (status == PQTRANS_INTRANS && !mConnection.mGuardedStatementFailed) {
    const bool committed = Command(conn, "COMMIT", "COMMIT", mLastError);
    // Done after a refused COMMIT as well, since the server has then ended the transaction itself.
    finish();
    return committed;
  }
  if (status == PQTRANS_INERROR || status == PQTRANS_INTRANS) {
    mLastError = "a statement of the transaction failed: nothing of it was committed";
  } else if (status == PQTRANS_IDLE) {
    mLastError = "a statement inside the transaction ended it";
  } else {
    mLastError = conn ? "the PostgreSQL connection was lost" : "the PostgreSQL connection was closed";
  }
  rollback();
  return false;
}

void vkPostgreTransaction::rollback() {
  if (!mActive) return;
  pg_conn* conn = mConnection.mConn;
  if (conn) {
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    // ROLLBACK goes out only while the server has a transaction open; if a statement ended it
    // already, or the connection is lost, only the flags are reset.
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) PQclear(PQexec(conn, "ROLLBACK"));
  }
  finish();
}

}  // namespace vkPgDb
