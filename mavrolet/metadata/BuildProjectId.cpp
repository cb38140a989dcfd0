/*
 * Looks up one property row with a synchronous query and folds a failed query, a wrong row count
 * and an empty text into the same false.
 */
#include "mavrolet/metadata/BuildProjectId.h"

#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"

namespace zq {
namespace deployment {

bool ReadBuildProjectId(vkPgDb::vkPostgreConnection& connection, std::string& projectId) {
  projectId.clear();
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  if (!query.execSynchronous(
          "SELECT property_value FROM \"Tessaryn\".\"BuildProperties\" WHERE property_name='projectid'") ||
      query.getResult().getRowCount() != 1) {
    return false;
  }
  // The row count check above makes cell (0, 0) certain to exist.
  projectId = query.getResult().getValueAsText(0, 0);
  return !projectId.empty();
}

}  // namespace deployment
}  // namespace zq
