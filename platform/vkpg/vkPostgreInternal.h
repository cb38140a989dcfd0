#pragma once

// Helpers shared by the sources of this layer; not part of its interface.

#include <string>

struct pg_conn;
struct pg_result;

namespace vkPgDb {

class vkPostgreConnection;

// Records that a statement run on the connection failed, whether at the server or
// before it was sent: inside a vkPostgreTransaction the transaction can then no
// longer commit. Every way of running a statement calls it on failure.
void NoteFailedStatement(vkPostgreConnection& connection);

// The text without trailing line ends and blanks (libpq ends its messages with "\n").
std::string TrimmedText(const char* text);

// The error text of a failed statement: severity, message, and the server's detail
// and hint when it gave them. libpq's own rendering would add the statement line
// ("LINE 1: ...") around the error position, which can carry a literal password into
// a log line, so it is left out. Falls back to libpq's texts for errors that did not
// come from the server.
std::string StatementErrorText(const pg_result* result, const pg_conn* conn);
// The server's primary message alone (no severity, detail, hint or context), or
// libpq's text for errors that did not come from the server.
std::string PrimaryErrorText(const pg_result* result, const pg_conn* conn);

}  // namespace vkPgDb
