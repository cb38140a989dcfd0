#pragma once

// Internal to vkpg: running a client program of the server (pg_dump, pg_restore) as
// a child process.

#include <string>
#include <vector>

#include "vkpg/vkPostgreConnectionParameters.h"

namespace vkPgDb {

// Runs `program` from the client program folder (vkPostgreClientPrograms) with the
// arguments, connected as the parameters say, and waits for its end. True when it
// exits with status 0; otherwise `error` tells why (the program's own messages,
// their last few KiB, on one line). The child's standard output goes to `output`
// when one is given (at most 16 MiB: a longer one fails the run and leaves `output`
// empty), else to `outputDescriptor` when there is one (it stays open here, the
// caller closes it), nowhere otherwise.
//
// The connection data reaches the child only through an environment made here,
// never through its command line, which every user of the machine can read: host,
// port, login, application name and connect time-out as libpq's variables, the
// password in a password file readable by this user alone, in a folder made for the
// run that only this user may enter, both removed when the program has ended. The
// database name goes as the conninfo of --dbname, quoted, so no name can add an
// option; a run whose parameters name no database passes no --dbname (the server's
// version is then asked of "postgres"). The other libpq variables of this process
// (PGSSLMODE, for example) are handed on, as libpq would read them for the layer's
// own connections. The child's standard error (and an output to `output`) is read as
// it comes, so the program never blocks on it and memory stays bounded.
bool RunClientProgram(const std::string& program, const vkPostgreConnectionParameters& parameters,
                      const std::vector<std::string>& arguments, std::string& error,
                      int outputDescriptor = -1, std::string* output = nullptr);

}  // namespace vkPgDb
