#pragma once

#include "vkmigration/MigrationParameters.h"
#include "vksystem/vkExport.h"

namespace zq {
namespace migration {

// Stand-in for the migration library's manager, which migrates one data group of
// one database. That library is not part of this build, so nothing here can
// migrate a design: every call fails (result 0) and logs a warning saying so. A
// deployment that migrates designs links the platform's migration library instead.
//
// Results: 1 (migrated) and 2 (already current) are successes; any other value is
// a failure. One thread at a time.
class VK_API MigrationManager {
 public:
  // Data groups the callers in this code base use.
  enum : int {
    AssetDbDesignGroup = 6,
    ProjectDbDesignGroup = 9,
  };

  MigrationManager() = default;
  virtual ~MigrationManager();
  MigrationManager(const MigrationManager&) = delete;
  MigrationManager& operator=(const MigrationManager&) = delete;

  // Migrates the data group of the database named in `parameters`; `cancel`, when
  // given, is read while it works, atomically (vk::IsCancelled): a thread that sets
  // it stores it atomically (vksystem/vkCancelFlag.h). Here: 0, with the warning,
  // and nothing done.
  virtual int migrateDataGroup(int dataGroup, const MigrationParameters& parameters, const bool* cancel);
};

}  // namespace migration
}  // namespace zq
