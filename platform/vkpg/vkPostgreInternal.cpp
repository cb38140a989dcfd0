#include "vkpg/vkPostgreInternal.h"

#include <libpq-fe.h>

#include "vkpg/vkPostgreConnection.h"

namespace vkPgDb {

// Here rather than with the connection: a library that links this layer for its
// internals must not pull the connection's own code, which it takes from the
// library that exports it.
void NoteFailedStatement(vkPostgreConnection& connection) {
  if (connection.mInTransactionGuard) connection.mGuardedStatementFailed = true;
}

std::string TrimmedText(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string StatementErrorText(const pg_result* result, const pg_conn* conn) {
  std::string out;
  if (result) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary) {
      const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
      out = std::string(severity ? severity : "ERROR") + ":  " + primary;
      if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
        out += std::string("\nDETAIL:  ") + detail;
      if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) out += std::string("\nHINT:  ") + hint;
      return out;
    }
    out = TrimmedText(PQresultErrorMessage(result));
  }
  if (out.empty() && conn) out = TrimmedText(PQerrorMessage(conn));
  return out;
}

std::string PrimaryErrorText(const pg_result* result, const pg_conn* conn) {
  if (result) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return primary;
  }
  return StatementErrorText(result, conn);
}

}  // namespace vkPgDb
