#include "vkpg/vkPostgreInternal.h"

#include <libpq-fe.h>

namespace vkPgDb {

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

}  // namespace vkPgDb
