#include "mavrolet/pgdeploy/OpenConnection.h"

#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

bool OpenConnectionOrLog(vkPgDb::vkPostgreConnection& connection) {
  if (connection.open()) return true;
  vk::vkCritical() << "Fail to open postgres connection " << connection.getLastError();
  return false;
}

}  // namespace deployment
}  // namespace zq
