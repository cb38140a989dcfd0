/*
 * Opens PostgreSQL connections and turns a failure into a critical log line and a false result;
 * making a password verifier goes through the same opening step.
 */
#include "mavrolet/pgdeploy/OpenConnection.h"

#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

bool OpenConnectionOrLog(vkPgDb::vkPostgreConnection& connection) {
  if (connection.open()) return true;
  vk::vkCritical() << "Fail to open postgres connection " << connection.getLastError();
  return false;
}

bool MakeScramVerifierOrLog(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& password,
                            std::string& verifier) {
  vkPgDb::vkPostgreConnection connection(parameters);
  // The opening step has already logged its failure, so nothing is added here.
  if (!OpenConnectionOrLog(connection)) return false;
  if (connection.makeScramVerifier(password, verifier)) return true;
  vk::vkCritical() << "Fail to make the login role password verifier " << connection.getLastError();
  return false;
}

}  // namespace deployment
}  // namespace zq
