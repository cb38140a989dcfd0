#pragma once

#include <string>

#include "vkpg/vkPostgreConnection.h"

namespace zq {
namespace deployment {

// Opens the connection with its parameters; when it does not open, logs critical
// "Fail to open postgres connection " + the connection's error text and returns false.
bool OpenConnectionOrLog(vkPgDb::vkPostgreConnection& connection);

// The SCRAM-SHA-256 verifier of a login role's password, made on a connection of the
// parameters, so that the clear password never goes into statement text (a failing
// statement is written to the server's log). False, with a critical line ("Fail to
// open postgres connection " or "Fail to make the login role password verifier "),
// when it cannot be made.
bool MakeScramVerifierOrLog(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& password,
                            std::string& verifier);

}  // namespace deployment
}  // namespace zq
