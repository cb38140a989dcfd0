#pragma once

#include <string>
#include <vector>

#include "vkpg/vkPostgreParameter.h"
#include "vkpg/vkPostgreResult.h"

namespace vkPgDb {

class vkPostgreConnection;

// What one ExecStatement gave: the rows on success, the error on failure.
struct vkPostgreStatementResult {
  bool ok = false;
  // The rows of the statement (of the last one of a text); empty on failure.
  vkPostgreResult rows;
  // On failure the server's message with its detail and hint, libpq's text when no
  // answer came, or why a parameter could not be sent; empty on success.
  std::string error;

  explicit operator bool() const { return ok; }
};

// Runs one statement on `connection` and waits. With parameters, `sql` is a single
// statement whose $1..$n take them in order, each declared with its own type (see
// vkPostgreParameter). Without, `sql` is sent as one simple query and may hold
// several statements separated by ";" (which then succeed or fail together).
// The rules of vkPostgreQueryInterface hold: the connection serves one thread at a
// time, and after a failure it stays usable (inside a vkPostgreTransaction the
// transaction stays failed until the guard ends it).
vkPostgreStatementResult ExecStatement(vkPostgreConnection& connection, const std::string& sql,
                                       const std::vector<vkPostgreParameter>& parameters = {});

}  // namespace vkPgDb
