#pragma once

#include <string>

namespace vkPgDb {

// True when the server takes the name (of a database, role, schema, ...) as it is:
// at most 63 bytes and no NUL. The server silently cuts a longer name to 63 bytes,
// so that a statement acts on the cut name (another database, a role that exists
// already) while a lookup of the whole name in the catalog finds nothing; a NUL no
// name can hold. Otherwise logs critical `kind` + " name refused (over 63 bytes or
// holding a NUL) : " + the name up to its first NUL, and gives false; nothing is
// sent.
bool WholeNameOrLog(const char* kind, const std::string& name);

}  // namespace vkPgDb
