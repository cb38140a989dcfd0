#pragma once

#include <string>
#include <vector>

#include "vkpg/vkPostgreParameter.h"
#include "vkpg/vkPostgreStatementResult.h"

namespace vkPgDb {

class vkPostgreConnection;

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
