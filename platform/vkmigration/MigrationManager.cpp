/*
 * Supplies the out-of-line destructor and a migrateDataGroup that touches no database: it logs the
 * group number and database name and returns 0.
 */
#include "vkmigration/MigrationManager.h"

#include "vksystem/vkLogObject.h"

namespace zq {
namespace migration {

MigrationManager::~MigrationManager() = default;

int MigrationManager::migrateDataGroup(int dataGroup, const MigrationParameters& parameters, const bool*) {
  vk::vkWarning() << "No migration library is present: data group " << dataGroup << " of "
                  << parameters.getDatabaseName() << " not migrated";
  return 0;
}

}  // namespace migration
}  // namespace zq
